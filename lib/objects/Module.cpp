/*
 * Wraps one Link together with the address of the module it talks to. Each connect variant goes
 * through the Link and then, except connectThroughLinkModule, through autoNetwork, which in
 * networking mode asks the link for the module's address and adopts it. Capability queries and
 * debug first check isConnected, send one packet to m_address and wait for a reply matched on its
 * command and leading bytes. Capability queries use command 0x49 with a sub-query byte first;
 * debug expects its data echoed back under 0x17.
 */
#include "objects/Module.h"

#include <cstring>

#include "platform/aTime.h"

namespace Lumivard {
namespace Quorvanta {

namespace {

constexpr uint8_t kCapability = 0x49;
constexpr uint8_t kCapHasUEI = 0x01;
constexpr uint8_t kCapClassQuantity = 0x04;
constexpr uint8_t kCapSubClassQuantity = 0x05;
constexpr uint8_t kCapEntityGroup = 0x06;
constexpr uint8_t kCapBuild = 0xFF;
constexpr uint8_t kDebug = 0x17;
// Up to 4 address queries with a 5 ms sleep after each failed one, so at most 20 ms of sleep in
// all.
constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressRetryMs = 5;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(std::make_unique<Link>("Link")),
      m_address(address),
      m_networkingMode(networkingMode),
      m_model(model) {}

Module::~Module() = default;

// Only a successful connect in networking mode is followed up. Retries continue only while the
// query answers aErrNotReady; any other error ends them and replaces the connect's success as the
// result. A reported address of 0 is ignored, leaving m_address unchanged.
aErr Module::autoNetwork(aErr connectResult) {
  if (connectResult != aErrNone || !m_networkingMode) return connectResult;
  aErr err = aErrNotReady;
  uint8_t address = 0;
  for (int attempt = 0; attempt < kAddressAttempts && err == aErrNotReady; ++attempt) {
    err = m_link->getModuleAddress(&address);
    if (err != aErrNone) aTime_MSSleep(kAddressRetryMs);
  }
  if (err == aErrNone && address != 0 && address != m_address) m_address = address;
  return err;
}

aErr Module::connect(linkType type, uint32_t serial) {
  // Serial 0 is refused here only; discoverAndConnect passes it on to the Link unchecked.
  if (serial == 0) return aErrParam;
  return discoverAndConnect(type, serial);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serial) {
  if (m_link == nullptr) return aErrInitialization;
  return autoNetwork(m_link->discoverAndConnect(type, serial, m_model));
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (m_link == nullptr) return aErrInitialization;
  // Checked before the specifier is touched, so a live link's specifier is never replaced.
  if (m_link->getLinkHandle() != 0) return aErrBusy;
  if (aErr err = m_link->setLinkSpecifier(spec); err != aErrNone) return err;
  return autoNetwork(m_link->connect());
}

aErr Module::connectThroughLinkModule(Module& other) {
  if (m_link == nullptr) return aErrInitialization;
  // Already connected counts as success and leaves other untouched.
  if (isConnected()) return aErrNone;
  Link* through = other.getLink();
  if (through == nullptr) return aErrInitialization;
  linkSpec spec;
  NimbexConfig config;
  if (aErr err = through->getLinkSpecifier(&spec); err != aErrNone) return err;
  through->getConfig(&config);
  if (aErr err = m_link->setConfig(config); err != aErrNone) return err;
  // With the Nimbex server enabled, the other link's specifier is replaced by a NIMBEX one that
  // keeps only its serial number and points at the configured interface and port; otherwise it is
  // used unchanged.
  if (config.enabled) {
    const uint32_t serial = spec.serial_num;
    std::memset(&spec, 0, sizeof spec);
    spec.type = NIMBEX;
    spec.serial_num = serial;
    spec.t.ip.ip_address = config.networkInterface;
    spec.t.ip.ip_port = config.port;
  }
  if (aErr err = m_link->setLinkSpecifier(spec); err != aErrNone) return err;
  const aErr err = m_link->connectThroughLinkModule(*through);
  // Networking mode is turned off, so a later reconnect keeps the current address instead of
  // asking the module.
  if (err == aErrNone) m_networkingMode = false;
  return err;
}

aErr Module::reconnect() {
  if (m_link == nullptr) return aErrInitialization;
  // Connects again from the specifier the Link still holds.
  return autoNetwork(m_link->connect());
}

aErr Module::disconnect() {
  if (m_link == nullptr) return aErrInitialization;
  return m_link->disconnect();
}

bool Module::isConnected() { return m_link != nullptr && m_link->isConnected(); }

int32_t Module::getStatus() { return m_link == nullptr ? int32_t(PACKET_ERROR) : m_link->getStatus(); }

aErr Module::getLinkSpecifier(linkSpec* spec) {
  if (m_link == nullptr) return aErrNotReady;
  return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(NimbexConfig* config) {
  if (m_link == nullptr) return aErrNotReady;
  return m_link->getConfig(config);
}

aErr Module::setConfig(const NimbexConfig& config) {
  if (m_link == nullptr) return aErrNotReady;
  return m_link->setConfig(config);
}

// Sends a capability query and waits for its answer. The answer is matched on
// the request's bytes, not just the command, so a late answer to an earlier
// query is never taken for this one's.
aErr Module::capability(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength) {
  if (!isConnected()) return aErrConnection;
  if (aErr err = m_link->sendPacket(m_address, kCapability, length, request); err != aErrNone) return err;
  // The match is 0x49 followed by the request bytes, and replyLength starts as its length. For
  // classQuantity, request {0x04, c} gives match {0x49, 0x04, c} of 3 bytes and a 4-byte reply
  // with the count last.
  uint8_t match[aMAXPACKETBYTES] = {kCapability};
  std::memcpy(match + 1, request, length);
  *replyLength = uint8_t(length + 1);
  return m_link->receivePacket(m_address, match, replyLength, reply);
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // Only 0, 0x40 and 0x80 pass: any of bits 0 to 5, or both top bits, is refused before sending.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return aErrParam;
  // The flags are left out of the match: the answer byte takes their place.
  const uint8_t request[5] = {kCapHasUEI, command, option, index, flags};
  if (!isConnected()) return aErrConnection;
  if (aErr err = m_link->sendPacket(m_address, kCapability, 5, request); err != aErrNone) return err;
  // A five-byte match without the flags; the expected reply has one more byte, the answer, which
  // is returned as the aErr.
  uint8_t reply[aMAXPACKETBYTES] = {kCapability, kCapHasUEI, command, option, index};
  uint8_t length = 5;
  if (aErr err = m_link->receivePacket(m_address, reply, &length, reply); err != aErrNone) return err;
  if (length != 6) return aErrUnknown;
  return aErr(reply[5]);
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  if (count == nullptr) return aErrParam;
  const uint8_t request[2] = {kCapClassQuantity, entityClass};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  if (aErr err = capability(request, 2, reply, &length); err != aErrNone) return err;
  if (length != 4) return aErrUnknown;
  *count = reply[3];
  return aErrNone;
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count) {
  if (count == nullptr) return aErrParam;
  const uint8_t request[3] = {kCapSubClassQuantity, entityClass, subclass};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  if (aErr err = capability(request, 3, reply, &length); err != aErrNone) return err;
  if (length != 5) return aErrUnknown;
  *count = reply[4];
  return aErrNone;
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
  if (group == nullptr) return aErrParam;
  const uint8_t request[3] = {kCapEntityGroup, entityClass, index};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  if (aErr err = capability(request, 3, reply, &length); err != aErrNone) return err;
  if (length != 5) return aErrUnknown;
  *group = reply[4];
  return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
  if (build == nullptr) return aErrParam;
  const uint8_t request[1] = {kCapBuild};
  uint8_t reply[aMAXPACKETBYTES];
  uint8_t length = 0;
  if (aErr err = capability(request, 1, reply, &length); err != aErrNone) return err;
  // Match {0x49, 0xFF} plus four build bytes, combined big-endian: bytes 00 01 02 03 give
  // 0x00010203. A wrong size is aErrSize here, not aErrUnknown.
  if (length != 6) return aErrSize;
  *build = uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
  return aErrNone;
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  // Length 0 with a null pointer is allowed and sends an empty echo.
  if (length > 0 && data == nullptr) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (aErr err = m_link->sendPacket(m_address, kDebug, length, data); err != aErrNone) return err;
  uint8_t reply[aMAXPACKETBYTES] = {kDebug};
  uint8_t replyLength = 1;
  // Any receive failure, timeout included, is reported as aErrIO.
  if (m_link->receivePacket(m_address, reply, &replyLength, reply) != aErrNone) return aErrIO;
  // The reply must be 0x17 followed by exactly the sent bytes: sending 3 bytes needs a 4-byte
  // reply that repeats them.
  if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0)) return aErrIO;
  return aErrNone;
}

aErr Module::enablePacketLog(const char* path) {
  if (m_link == nullptr) return aErrConfiguration;
  return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (m_link == nullptr) return aErrConfiguration;
  return m_link->disablePacketLog();
}

}  // namespace Quorvanta
}  // namespace Lumivard
