// Module discovery: turns "which modules can I reach over this transport?"
// into a series of linkSpecs, each enough for Module::connectFromSpec. Only the
// USB enumeration stays on this machine; the TCPIP and NIMBEX ones talk on
// the network (see Network below), which is why their tests run only in the
// private namespace of scripts/netns-run.
//
// Every enumeration is one blocking call on the caller's thread: it opens
// what it needs, calls the callback on that thread and closes everything
// before it returns, so a callback may block or stop the search but must not
// start another discovery of the same kind. Several may run at once; beacon
// discoveries wait for each other (the beacon reads a process-wide interface
// setting, see link/zBeaconInterface.h).
//
// Nothing here fails with an error code: a device that cannot be opened, a
// socket that cannot be made or a malformed answer is skipped, and the result
// is the number of modules reported.
//
// Network: TCPIP and NIMBEX send UDP multicast (and NIMBEX beacons UDP
// broadcast) on real interfaces.
#pragma once

#include <cstdint>
#include <vector>

#include "link/aLink.h"

// Called once per module found. `spec` is valid only during the call (copy
// what you keep). Set *found to count the module; return false to stop the
// enumeration.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* reference);

// The number of modules the callback counted (at most 255). A null callback
// counts every module. Unknown types find nothing. networkInterface (IPv4,
// network byte order) matters to NIMBEX only.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface);

// Link servers: the loopback probe when networkInterface is 0 or 127.0.0.1,
// or when the machine lists no interface; otherwise a beacon discovery on
// that interface. Each server is reported once.
uint8_t aDiscovery_Enumerate_NimbexModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);

// A new spec (free with aLinkSpec_Destroy) of the first module with this
// serial number; the enumeration stops there. Null when none answered.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// A new spec of the first module found whose serial number is not 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Most interface addresses aDiscovery_GetIPv4Interfaces reports.
constexpr int aDISCOVERY_MAX_INTERFACES = 50;

// The IPv4 addresses (network byte order) of the machine's broadcast-capable
// interfaces that are up, as czmq lists them (loopback excluded). Stores at
// most min(capacity, aDISCOVERY_MAX_INTERFACES) and returns how many; 0 for a
// null list or a capacity below 1.
int aDiscovery_GetIPv4Interfaces(uint32_t* list, int capacity);

// Writes the dotted form of address (network byte order) into text and
// returns its length. A size below 16 returns 0 without writing; a failed
// conversion returns 0 with the buffer zeroed.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size);

// ---- building blocks shared by the transports (and used by tests) ---------

// The addresses of `all` that requests may be sent on: every one but 0 and
// 127.0.0.1, each once, in order. Stores at most capacity; returns how many.
int aDiscovery_SendInterfaces(const uint32_t* all, int count, uint32_t* out, int capacity);

// One enumeration's bookkeeping: calls the callback, counts the modules it
// accepted (saturating at 255) and remembers when it asked to stop. The seen
// list keeps copies of the specs already reported, for transports whose
// answers repeat: a link server repeats its description, and a module hears
// one TCP/IP request per interface of ours and answers each.
class aDiscoveryReporter {
 public:
  aDiscoveryReporter(aDiscoveryModuleFoundProc callback, void* reference)
      : callback_(callback), reference_(reference) {}

  // Hands spec to the callback unless the enumeration was stopped. Returns
  // whether to go on.
  bool report(const linkSpec& spec);
  // Same, but a spec already seen is skipped: the same serial number (and,
  // for TCPIP, the same address too, since unconfigured modules share
  // serial number 0).
  bool reportOnce(const linkSpec& spec);
  bool seen(const linkSpec& spec) const;

  bool stopped() const { return stopped_; }
  uint8_t count() const { return count_; }

 private:
  aDiscoveryModuleFoundProc callback_;
  void* reference_;
  std::vector<linkSpec> seen_;
  uint8_t count_ = 0;
  bool stopped_ = false;
};

// The transports, each reporting through `reporter`.
void aDiscovery_EnumerateUSB(aDiscoveryReporter& reporter);
void aDiscovery_EnumerateTCPIP(aDiscoveryReporter& reporter);
void aDiscovery_ProbeLocalServers(aDiscoveryReporter& reporter);
// localMode accepts only specs whose address is 127.0.0.1 or the beacon's
// own; the network path runs with it off.
void aDiscovery_BeaconServers(aDiscoveryReporter& reporter, uint32_t networkInterface,
                              bool localMode);
