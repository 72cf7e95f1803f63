/*
 * Turns a simulated module into a router for modules behind it. The constructor builds one core
 * per behind module and installs two handlers on the router. handle_i2c checks command-8 requests
 * and acknowledges only addresses held by behind modules. forward feeds packets for a behind
 * address into that core and splits what it transmits at once back into packets for the router to
 * send. The destructor swaps both handlers for ones that decline.
 */
#include "sim/modsim/I2CRouter.h"

#include <stdexcept>
#include <string>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

using namespace wire;

constexpr size_t kMaxI2CBytes = 23;  // what fits in one packet after the header
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kPullupAddress = 0x01;
constexpr uint8_t kStatusFailed = 0x80;

// Splits a module's output into packets. The cores only queue whole packets;
// bytes that do not form one (a garbage fault) end the parse.
std::vector<Packet> split(const Bytes& bytes) {
  std::vector<Packet> out;
  size_t i = 0;
  // A packet is an address byte, a length byte and that many data bytes: 06 04 03 08 00 12 gives
  // one packet for 6 with four data bytes. An oversized length or a packet cut short ends the
  // parse, dropping everything after it.
  while (i + 2 <= bytes.size()) {
    const size_t len = bytes[i + 1];
    if (len > kMaxData || i + 2 + len > bytes.size()) break;
    out.push_back(Packet{bytes[i], Bytes(bytes.begin() + long(i) + 2, bytes.begin() + long(i + 2 + len))});
    i += 2 + len;
  }
  return out;
}

}  // namespace

I2CRouter::I2CRouter(SimModule& router, const std::vector<ModuleConfig>& behind) : router_(router) {
  const uint8_t own = router.config().address;
  // Taken by value, so the changes below leave the caller's configurations untouched.
  for (ModuleConfig c : behind) {
    if (c.address == 0 || (c.address & 1) || c.address == own || behind_.count(c.address))
      throw std::invalid_argument("module behind the router needs an even address of its own, not " +
                                  std::to_string(c.address));
    c.router = own;
    // Removing these system values keeps a configured value from standing in for the router
    // address set just above.
    c.system_values.erase(kSysRouter);
    c.system_values.erase(kSysRouterAddressSetting);
    behind_.emplace(c.address, std::make_unique<SimModule>(c));
  }
  // Both handlers capture this, which is why copying is deleted and the destructor replaces them.
  router_.set_handler(kCmdI2C, [this](const Packet& in, std::vector<Packet>& out) { return handle_i2c(in, out); });
  router_.set_foreign_handler([this](const Packet& in, std::vector<Packet>& out) { return forward(in, out); });
}

I2CRouter::~I2CRouter() {
  // An empty handler would be called; one that declines leaves the command to
  // the router's own handling, as before.
  router_.set_handler(kCmdI2C, [](const Packet&, std::vector<Packet>&) { return false; });
  router_.set_foreign_handler({});
}

SimModule* I2CRouter::module_at(uint8_t address) {
  auto it = behind_.find(address);
  return it == behind_.end() ? nullptr : it->second.get();
}

bool I2CRouter::handle_i2c(const Packet& in, std::vector<Packet>& out) {
  const Bytes& d = in.data;
  // Returning true marks the packet as handled, so such a request gets no reply at all.
  if (d.size() < 4) return true;  // nothing to address a reply with
  const uint8_t index = d[1], target = d[2];
  auto reply = [&](uint8_t count, uint8_t status, const Bytes& bytes = {}) {
    Bytes r{kCmdI2C, index, target, count, status};
    r.insert(r.end(), bytes.begin(), bytes.end());
    out.push_back(Packet{in.address, std::move(r)});
    return true;
  };
  // Failure replies carry count 0 and status 0x80 ORed with the code; not found gives 0x83.
  auto fail = [&](uint8_t code) { return reply(0, uint8_t(kStatusFailed | code)); };

  if (index != 0) return fail(kErrIndexRange);
  if (d.size() == 4) {
    if (target != kPullupAddress || d[3] > 1) return fail(kErrParam);
    return reply(0, kErrNone);
  }
  const uint8_t count = d[3], speed = d[4];
  if (count > kMaxI2CBytes) return fail(kErrSize);
  if (speed > kMaxSpeed) return fail(kErrParam);
  // The low bit of the target selects a read. A read has exactly five data bytes, while a write
  // carries its count of bytes after them, so a two-byte write is 7 long.
  const bool read = target & 1;
  if (d.size() != (read ? 5u : 5u + count)) return fail(kErrParam);
  // The read bit is cleared before the lookup. The router's own address is never in behind_, so it
  // reads as not found.
  if (!behind_.count(uint8_t(target & ~1))) return fail(kErrNotFound);
  if (read) return reply(count, kErrNone, Bytes(count, 0));
  return reply(0, kErrNone);
}

bool I2CRouter::forward(const Packet& in, std::vector<Packet>& out) {
  SimModule* m = module_at(in.address);
  // False hands the packet back to the router when no behind module has that address.
  if (!m) return false;
  const Bytes w = in.wire();
  m->receive(w.data(), w.size());
  Bytes got;
  uint8_t buf[512];
  // Collects all output ready now, in 512-byte pieces, until transmit returns 0.
  for (size_t n; (n = m->transmit(buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  for (Packet& p : split(got)) out.push_back(std::move(p));
  return true;
}

}  // namespace qvsim
