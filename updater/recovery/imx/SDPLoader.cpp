/*
 * Drives a boot ROM's SDP commands through a transport it owns once set: setLoader accepts one
 * non-null transport, which the destructor deletes, and init opens it. writeLoader and
 * getFingerprint first probe with an error-status command until some reply carries a response
 * word, then send their own commands. writeLoader streams the image in data packets, stops on any
 * early reply or short write, and judges success only by the final response word. startLoader
 * sends a jump command and reads the mode word without checking it.
 */
#include "recovery/imx/SDPLoader.h"

#include <string>

#include "cli/Log.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"

SDPLoader::~SDPLoader() { delete transport_; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  // A null or second transport is refused and not stored, so the owned one is never replaced and a
  // refused one is never deleted here.
  if (transport == nullptr || transport_ != nullptr) return false;
  transport_ = transport;
  return true;
}

aErr SDPLoader::init() {
  if (transport_ == nullptr) return static_cast<aErr>(1);
  return transport_->init() ? aErrNone : aErrIO;
}

// Does nothing unless DEBUG_iMXSerial logging is active. Each byte becomes unpadded uppercase hex
// and a space: "FF " is 3 characters plus the terminator, which fills b[4] exactly.
void SDPLoader::_printBuffer(const std::vector<uint8_t>& data) {
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  std::string s;
  char b[4];
  for (uint8_t byte : data) {
    std::snprintf(b, sizeof b, "%X ", byte);
    s += b;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", s.c_str());
}

bool SDPLoader::_sentWhole(ssize_t written, const std::vector<uint8_t>& packet) {
  // A serial transport does not send the report ID, so it counts one less.
  return written >= static_cast<ssize_t>(packet.size()) - 1;
}

bool SDPLoader::_isConnectionAlive() {
  const std::vector<uint8_t> status = sdp::CommandPacket(sdp::kErrorStatus, 0, 0, 0);
  // Any reply holding a response word counts as alive, whatever its value; STATUS_ATTEMPTS silent
  // tries mean no connection.
  for (int attempt = 0; attempt < STATUS_ATTEMPTS; ++attempt) {
    const ssize_t written = transport_->writeData(status);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    _printBuffer(status);
    std::vector<uint8_t> reply;
    const ssize_t got = transport_->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(reply);
    uint32_t word = 0;
    if (transport_->getDataFromBuffer(reply, 0, word)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
  if (transport_ == nullptr || !_isConnectionAlive()) return LOADER_NO_ACK;

  const std::vector<uint8_t> command =
      sdp::CommandPacket(sdp::kWriteFile, address, sdp::kFormat32, static_cast<uint32_t>(image.size()));
  const ssize_t res = transport_->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(command);
  if (!_sentWhole(res, command)) {
    Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
    return LOADER_ABORTED;
  }

  int total = 0;
  size_t sent = 0;
  // Before each data packet, a zero-timeout read takes whatever is already waiting; any bytes
  // there end the transfer with LOADER_ABORTED.
  for (size_t chunk = 0; chunk < sdp::DataPacketCount(image.size()); ++chunk) {
    std::vector<uint8_t> early;
    const ssize_t got = transport_->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    if (!early.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return LOADER_ABORTED;
    }
    const std::vector<uint8_t> packet = sdp::DataPacket(image, chunk);
    const ssize_t written = transport_->writeData(packet);
    // A failed write (unplugged adapter) ends the transfer instead of sending
    // the rest into nothing.
    if (!_sentWhole(written, packet)) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return LOADER_ABORTED;
    }
    total += static_cast<int>(written);
    // sent counts each packet without its report-ID byte, the same allowance _sentWhole makes.
    sent += packet.size() - 1;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written, total,
             static_cast<int>(chunk), static_cast<long>(sent), static_cast<ssize_t>(packet.size()));
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);

  std::vector<uint8_t> reply;
  // The read's return value is not used: only a response word equal to kWriteComplete gives
  // LOADER_OK, and a missing or different word gives LOADER_NOT_COMPLETE.
  transport_->readData(reply, REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  uint32_t word = 0;
  if (transport_->getDataFromBuffer(reply, 0, word) && word == sdp::kWriteComplete) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return LOADER_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return LOADER_NOT_COMPLETE;
}

void SDPLoader::startLoader(uint32_t address) {
  if (transport_ == nullptr) return;
  const std::vector<uint8_t> command = sdp::CommandPacket(sdp::kJumpAddress, address, 0, 0);
  const ssize_t res = transport_->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(command);
  std::vector<uint8_t> ignored;
  // The mode word is read into a buffer that is then dropped, so startLoader reports nothing about
  // whether the jump was taken.
  transport_->readModeWord(ignored, REPLY_TIMEOUT_MS);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
  if (transport_ == nullptr || !_isConnectionAlive()) return LOADER_NO_ACK;
  uint64_t result = 0;
  const uint32_t registers[2] = {sdp::kFingerprintLow, sdp::kFingerprintHigh};
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> command = sdp::CommandPacket(sdp::kReadRegister, registers[i], sdp::kFormat32, 4);
    const ssize_t written = transport_->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    std::vector<uint8_t> reply;
    const ssize_t got = transport_->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    uint32_t word = 0;
    if (!transport_->getDataFromBuffer(reply, 0, word)) return FINGERPRINT_NO_REPLY;
    // The low register fills bits 0-31 and the high one bits 32-63: low 0x1 and high 0x2 give
    // 0x0000000200000001. A failed second read returns before anything reaches the caller.
    result |= static_cast<uint64_t>(word) << (32 * i);
  }
  // ORed into the caller's value rather than assigned, so only a fingerprint that starts at zero
  // ends up holding exactly the registers read.
  fingerprint |= result;
  return 0;
}
