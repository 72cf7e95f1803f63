// USB emulation of family modules for tests, on umockdev.
//
// A Testbed presents emulated USB devices to the real libusb of this process
// (and of any child it starts) when the process runs under umockdev-wrapper.
// Each EmulatedModule answers the usbfs requests libusb makes: capabilities,
// interface claim and release, control transfers for string descriptors,
// bulk transfers on its endpoints, reaping, discarding and clearing halts.
// Bytes the host sends on the out endpoint go to the module's byte handler
// (an echo by default); bytes given to toHost() are handed out by the next
// in transfers, then whatever the module's source supplies (a simulated
// module's output, say). Fault switches make claims busy, transfers stall, time out or
// fail, and the device disappear. A module that is off the bus (`gone`) stays
// in the device list but fails everything as an unplugged device does, which
// is how a module restarting (into its loader, into new firmware) looks to the
// host; it may come back under another serial number (setSerial).
//
// Threads: umockdev answers requests on its own thread; the handler runs
// there. toHost(), the fault switches and the observations may be used from
// any thread. A Testbed and its modules must outlive every libusb handle
// opened on them.
//
// A simulated module (sim/modsim) plugs in as handler and source:
//
//   m.setHandler([&](const uint8_t* d, size_t n, usbemu::EmulatedModule&) { sim.receive(d, n); });
//   m.setSource([&](uint8_t* out, size_t max) { return sim.transmit(out, max); });
//
// Running: the emulation works only in a process started under
// umockdev-wrapper; testing/usbemu_fixture.h re-runs a test that way, and the usbemu
// program (main.cpp) runs any command with simulated modules attached.
// Under the emulation libusb polls without blocking while a transfer is
// pending, so it keeps a core busy: measure CPU on the other transports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usbemu/UsbWire.h"

namespace usbemu {

struct Endpoint {
  uint8_t address;             // bit 7: in
  uint8_t attributes = 0x02;   // transfer type in bits 0-1: 2 bulk, 3 interrupt
  uint16_t maxPacket = 512;
};

struct Interface {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = wire::kLinkClass, subclass = wire::kLinkSubclass, protocol = wire::kLinkProtocol;
  std::vector<Endpoint> endpoints = {{0x01}, {0x81}};
};

struct ModuleSpec {
  uint16_t vendor;   // defaults to the family's vendor identifier
  uint16_t product = 0x0012;
  std::string serial = "0000ABCD";
  std::vector<Interface> interfaces = {Interface{}};
  ModuleSpec();
};

enum class Fault {
  None,
  Stall,       // the transfer ends with a stall (the endpoint halts)
  IOError,     // the transfer ends with a protocol error
  Gone,        // the transfer fails as on an unplugged device
};

class Testbed;

class EmulatedModule {
 public:
  // Called with every block the host sends on the out endpoint.
  using Handler = std::function<void(const uint8_t* data, size_t length, EmulatedModule& module)>;

  // The serial number may change (setSerial): read it through serial().
  const ModuleSpec& spec() const { return spec_; }
  std::string serial() const;
  // The serial number the string descriptor gives from now on.
  void setSerial(const std::string& serial);
  const std::string& devnode() const { return devnode_; }

  // Supplies bytes for the host when nothing queued by toHost() is left:
  // fills at most `max` bytes and returns how many. Runs under the module's
  // lock on umockdev's thread; it must not call back into the module.
  using Source = std::function<size_t(uint8_t* out, size_t max)>;

  void setHandler(Handler handler);
  void setSource(Source source);
  // Queues bytes for the host's next in transfers.
  void toHost(const uint8_t* data, size_t length);
  void toHost(const std::string& bytes) { toHost(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

  // Fault switches.
  void failOut(Fault fault, int transfers);  // the next `transfers` out transfers
  void failIn(Fault fault, int transfers);   // the next `transfers` in transfers
  std::atomic<bool> busyClaim{false};        // claiming the interface reports busy
  std::atomic<bool> holdIn{false};           // in transfers never complete (host times out); queued
                                             // bytes are delivered with the cancellation
  std::atomic<bool> clearHaltFails{false};
  // Off the bus: claims fail with ENODEV, every transfer (those waiting
  // included) ends as on an unplugged device. Clearing it plugs the module in
  // again; the host must open it anew, as after a real re-enumeration.
  void setGone(bool gone);
  bool gone() const { return gone_; }

  // Observations.
  std::vector<size_t> outTransferSizes() const;
  std::string received() const;  // every byte the host sent
  int clearedHalts() const { return clearedHalts_; }
  int claims() const { return claims_; }
  int releases() const { return releases_; }

 private:
  friend class Testbed;
  struct Urb;
  EmulatedModule(const ModuleSpec& spec, std::string devnode) : spec_(spec), devnode_(std::move(devnode)) {}
  int onIoctl(void* client);
  // The steps of onIoctl, one per request; each completes the client's call.
  void getCapabilities(void* client, void* arg);
  void claimInterface(void* client);
  void releaseInterface(void* client);
  void clearHalt(void* client);
  void submitUrb(void* client, void* arg);
  void reapUrb(void* client, void* arg);
  void discardUrb(void* client, void* arg);
  // Under lock_: the reply to a control transfer's setup packet (empty: stall).
  std::vector<uint8_t> controlReply(const uint8_t* setup) const;
  void completeInUrbs();
  Fault takeFault(bool in);

  ModuleSpec spec_;
  std::string devnode_;
  void* ioctlHandler_ = nullptr;
  mutable std::mutex lock_;
  Handler handler_;
  Source source_;
  std::string toHost_;
  std::string received_;
  std::vector<size_t> outSizes_;
  std::vector<std::shared_ptr<Urb>> pendingIn_;
  std::vector<std::shared_ptr<Urb>> done_;
  Fault outFault_ = Fault::None, inFault_ = Fault::None;
  int outFaultCount_ = 0, inFaultCount_ = 0;
  std::atomic<int> clearedHalts_{0}, claims_{0}, releases_{0};
  std::atomic<bool> gone_{false};
};

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds a module on its own bus address; the reference lives as long as
  // the testbed.
  EmulatedModule& add(const ModuleSpec& spec);
  // The root of the emulated file system (sysfs and /dev live below it).
  std::string root() const;

 private:
  void* testbed_;
  std::vector<std::unique_ptr<EmulatedModule>> modules_;
};

// True when this process runs inside the emulation.
bool Active();
// Full path of umockdev-wrapper, or empty when it is not installed.
std::string WrapperPath();

}  // namespace usbemu
