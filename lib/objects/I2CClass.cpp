#include "objects/I2CClass.h"

#include <cstring>

#include "link/aPacket.h"

namespace Lumivard {
namespace Quorvanta {

namespace {
constexpr uint8_t kI2CCommand = 8;
constexpr uint8_t kPullup = 0x01;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kHeader = 5;  // command, index, address, count, status

aErr statusOf(uint8_t status) {
  if (!(status & kStatusFailed)) return aErrNone;
  const uint8_t code = status & 0x7F;
  return code == 0 ? aErrUnknown : aErr(code);
}
}  // namespace

void I2CClass::init(Module* module, uint8_t index) {
  EntityClass::init(module, kI2CCommand, index);
  m_speed = 0;
}

// request holds the data bytes after the command; the reply must begin with
// the command and the match bytes and carry a status byte.
aErr I2CClass::exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                        uint8_t* reply, uint8_t* replyLength) {
  if (aErr err = sendPacket(kI2CCommand, length, request); err != aErrNone) return err;
  reply[0] = kI2CCommand;
  std::memcpy(reply + 1, match, matchLength);
  *replyLength = uint8_t(matchLength + 1);
  if (aErr err = receivePacket(reply, replyLength, reply); err != aErrNone) return err;
  if (*replyLength <= 4) return aErrPacket;
  return statusOf(reply[4]);
}

aErr I2CClass::write(uint8_t address, uint8_t count, const uint8_t* data) {
  if (count > kMaxTransfer) return aErrSize;
  if (count > 0 && data == nullptr) return aErrParam;
  uint8_t request[aMAXPACKETBYTES] = {getIndex(), address, count, m_speed};
  if (count > 0) std::memcpy(request + 4, data, count);
  // A write's reply carries no data: its count byte is 0.
  const uint8_t match[3] = {getIndex(), address, 0};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  return exchange(request, uint8_t(4 + count), match, 3, reply, &length);
}

aErr I2CClass::read(uint8_t address, uint8_t count, uint8_t* buffer) {
  if (count > kMaxTransfer) return aErrSize;
  if (count > 0 && buffer == nullptr) return aErrParam;
  const uint8_t request[4] = {getIndex(), uint8_t(address | kReadBit), count, m_speed};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  if (aErr err = exchange(request, 4, request, 2, reply, &length); err != aErrNone) return err;
  // The count comes from the module; it must neither overrun the caller's
  // buffer nor claim bytes the packet does not hold.
  const uint8_t received = reply[3];
  if (received > count || kHeader + received > length) return aErrPacket;
  std::memcpy(buffer, reply + kHeader, received);
  return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
  const uint8_t request[3] = {getIndex(), kPullup, uint8_t(on ? 1 : 0)};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  return exchange(request, 3, request, 2, reply, &length);
}

aErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > kMaxSpeed) return aErrParam;
  m_speed = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) {
  if (speed == nullptr) return aErrParam;
  *speed = m_speed;
  return aErrNone;
}

}  // namespace Quorvanta
}  // namespace Lumivard
