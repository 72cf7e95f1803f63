// A routing module: a simulated module that answers I2C requests (command 8)
// and carries packets between its host link and the modules behind it on the
// device network.
//
// Contract:
// - The router is an existing SimModule (the one a front end serves). The
//   constructor builds one SimModule core per module behind it and installs
//   two hooks on the router: the command-8 handler and the handler for
//   packets addressed to other modules. The destructor removes both (under
//   the router's lock, so no hook runs any more once it returns); the router
//   must outlive the I2CRouter.
// - Behind modules answer with their own address, as if the host's link ran
//   to them: every packet for one of their addresses is fed to that module's
//   core and the reply packets it has ready at once go back through the
//   router (so the router's faults apply to them too). Their router address
//   is the router's address, whatever their configuration said. Output that a
//   behind module makes later on its own (heartbeats, delayed replies) is
//   not carried.
// - I2C requests on entity index 0 (data bytes 08, index, I2C address, ...):
//     write   08 i A n s d0..d(n-1)   reply 08 i A 00 status
//     read    08 i A|1 n s            reply 08 i A|1 n status, n bytes (zeros)
//     pull-up 08 i 01 v               reply 08 i 01 00 status
//   where n is at most 23 and the speed s at most 3. The status is 0 when a
//   module behind the router has the 8-bit I2C address A; otherwise bit 7 is
//   set and the low bits carry the error: 3 (not found: nobody acknowledged,
//   the router's own address included), 26 (entity index other than 0),
//   14 (more than 23 bytes), 2 (speed above 3, pull-up value above 1, or a
//   length that does not match the byte count). Requests shorter than four
//   data bytes are not answered.
// - The constructor throws std::invalid_argument for a behind module whose
//   address is 0, odd, the router's own, or used twice.
// - Thread safety: the hooks run under the router's mutex and take the
//   behind modules' own mutexes; the accessors below may be called from any
//   thread while the router runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/modsim/SimModule.h"

namespace qvsim {

class I2CRouter {
 public:
  I2CRouter(SimModule& router, const std::vector<ModuleConfig>& behind);
  ~I2CRouter();
  I2CRouter(const I2CRouter&) = delete;
  I2CRouter& operator=(const I2CRouter&) = delete;

  // The core behind the router at this address, or null. Callers may install
  // their own handlers on it (before the host starts talking).
  SimModule* module_at(uint8_t address);

 private:
  bool handle_i2c(const Packet& in, std::vector<Packet>& out);
  bool forward(const Packet& in, std::vector<Packet>& out);

  SimModule& router_;
  std::map<uint8_t, std::unique_ptr<SimModule>> behind_;
};

}  // namespace qvsim
