// One module on the device network: its Link and its module address.
//
// Ownership: a Module owns its Link (named "Link") and destroys it with
// itself; entities bound to a Module must not outlive it. Threads: one
// thread at a time uses a Module and its entities.
//
// Errors (every operation returns an aErr unless a value is stated):
//   aErrParam          connect with serial 0; null outputs
//   aErrInitialization the Module has no Link (connect variants, disconnect,
//                      reconnect), or the other module of
//                      connectThroughLinkModule has none or is not connected
//   aErrNotReady       specifier and configuration accessors without a Link
//   aErrConfiguration  packet log without a Link or without a live link
//   aErrBusy           connectFromSpec while connected
//   aErrMode           setConfig while connected
//   aErrConnection     request on a link that is not running
//   aErrTimeout        no reply within 1000 ms
//   aErrUnknown        a capability reply of an unexpected form
//   aErrIO             the debug echo did not come back intact
//   and the errors of Link's connect operations.
#pragma once

#include <cstdint>
#include <memory>

#include "link/aLink.h"
#include "objects/Link.h"
#include "platform/aError.h"

namespace Lumivard {
namespace Quorvanta {

class Module {
 public:
  // Networking mode on: the address is learnt from the module on connecting.
  Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  aErr connect(linkType type, uint32_t serial);
  aErr discoverAndConnect(linkType type, uint32_t serial);
  aErr connectFromSpec(const linkSpec& spec);
  // Reaches this module over the live link of `other` (through its router).
  aErr connectThroughLinkModule(Module& other);
  aErr reconnect();
  aErr disconnect();
  bool isConnected();
  // The link engine's status; 8 without a link handle.
  int32_t getStatus();

  uint8_t getModuleAddress() const { return m_address; }
  void setModuleAddress(uint8_t address) { m_address = address; }
  void setNetworkingMode(bool on) { m_networkingMode = on; }
  Link* getLink() { return m_link.get(); }

  aErr getLinkSpecifier(linkSpec* spec);
  aErr getConfig(NimbexConfig* config);
  aErr setConfig(const NimbexConfig& config);

  // Capability queries (command 0x49). hasUEI returns the module's answer
  // byte (0: the UEI exists); flags may only use bits 6 and 7, not both.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t entityClass, uint8_t* count);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count);
  aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
  aErr getBuild(uint32_t* build);
  // Echo test (command 0x17): at most 27 bytes.
  aErr debug(const uint8_t* data, uint8_t length);

  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

 private:
  aErr autoNetwork(aErr connectResult);
  aErr capability(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);

  std::unique_ptr<Link> m_link;
  uint8_t m_address;
  bool m_networkingMode;
  uint8_t m_model;
};

}  // namespace Quorvanta
}  // namespace Lumivard
