/*
 * Finds modules for each link type and hands every find to an aDiscoveryReporter, which calls the
 * caller's callback, counts finds, stops when the callback says so and drops repeats. Link servers
 * on this host are found by probing numbered loopback multicast slots. With a usable network
 * interface, they are found instead from czmq beacons heard over a fixed span of time. FindModule
 * and FindFirstModule run an enumeration whose callback copies the first matching spec and stops
 * it.
 */
#include "link/discover.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <csignal>
#include <cstring>

#include "link/aDiscoveryWire.h"
#include "link/zBeaconInterface.h"
#include "platform/aMulticast.h"
#include "platform/aTime.h"

namespace {

const uint32_t sLOOPBACK = htonl(INADDR_LOOPBACK);

// 0 stands for both a failed parse and null text, and callers treat 0 as "no address".
uint32_t sParseIPv4(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
  return a.s_addr;
}

struct FindRequest {
  bool bySerial;
  uint32_t serialNumber;
  linkSpec* result;
};

bool sFindCallback(const linkSpec* spec, bool* found, void* reference) {
  auto* find = static_cast<FindRequest*>(reference);
  // Matches the requested serial, or, when no serial was given, any spec with a non-zero serial.
  // Returning true lets the enumeration go on.
  bool match = find->bySerial ? spec->serial_num == find->serialNumber : spec->serial_num != 0;
  if (!match) return true;
  // The copy is returned to the FindModule caller.
  find->result = aLinkSpec_Copy(spec);
  *found = find->result != nullptr;
  return find->result == nullptr;  // a copy that failed is not a find: go on
}

linkSpec* sFind(linkType type, bool bySerial, uint32_t serialNumber, uint32_t networkInterface) {
  FindRequest find{bySerial, serialNumber, nullptr};
  aDiscovery_EnumerateModules(type, sFindCallback, &find, networkInterface);
  return find.result;
}

// czmq catches the interrupt signals once its actors run; hand a caught one
// back to the application so that Ctrl-C still ends the program.
void sPassOnInterrupt() {
  if (zsys_interrupted) {
    // Restores the default handlers before raising SIGINT again, so the signal reaches the
    // application instead of czmq.
    zsys_handler_reset();
    raise(SIGINT);
  }
}

}  // namespace

// ---- reporter ---------------------------------------------------------------

bool aDiscoveryReporter::report(const linkSpec& spec) {
  // Once stopped, the callback is never called again. Without a callback every spec counts as
  // found, and the count stops at 255 so it fits the uint8_t result.
  if (stopped_) return false;
  bool found = false;
  bool goOn = true;
  if (callback_ != nullptr) {
    goOn = callback_(&spec, &found, reference_);
  } else {
    found = true;
  }
  if (found && count_ < 255) ++count_;
  if (!goOn) stopped_ = true;
  return goOn;
}

bool aDiscoveryReporter::seen(const linkSpec& spec) const {
  for (const linkSpec& s : seen_) {
    // A matching serial counts as a repeat, except for TCPIP, which also needs the same address;
    // one serial seen at two addresses is reported twice.
    if (s.serial_num != spec.serial_num) continue;
    if (spec.type != TCPIP || s.t.ip.ip_address == spec.t.ip.ip_address) return true;
  }
  return false;
}

bool aDiscoveryReporter::reportOnce(const linkSpec& spec) {
  if (stopped_) return false;
  // A repeat returns true (go on) without calling the callback again.
  if (seen(spec)) return true;
  seen_.push_back(spec);
  return report(spec);
}

// ---- interfaces -------------------------------------------------------------

int aDiscovery_SendInterfaces(const uint32_t* all, int count, uint32_t* out, int capacity) {
  if (all == nullptr || out == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < count && n < capacity; ++i) {
    uint32_t a = all[i];
    if (a == 0 || a == sLOOPBACK) continue;
    bool again = false;
    for (int j = 0; j < n && !again; ++j) again = out[j] == a;
    if (!again) out[n++] = a;
  }
  return n;
}

int aDiscovery_GetIPv4Interfaces(uint32_t* list, int capacity) {
  if (list == nullptr || capacity < 1) return 0;
  if (capacity > aDISCOVERY_MAX_INTERFACES) capacity = aDISCOVERY_MAX_INTERFACES;
  ziflist_t* interfaces = ziflist_new();
  if (interfaces == nullptr) return 0;
  int n = 0;
  for (const char* name = ziflist_first(interfaces); name != nullptr && n < capacity;
       name = ziflist_next(interfaces)) {
    // Interfaces whose address is not IPv4 text are skipped, so n counts only the IPv4 addresses.
    uint32_t a = sParseIPv4(ziflist_address(interfaces));
    if (a != 0) list[n++] = a;
  }
  ziflist_destroy(&interfaces);
  return n;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size) {
  // INET_ADDRSTRLEN fits the longest dotted form plus its terminator. On failure the buffer is
  // left all zeros and 0 is returned; otherwise the text length is returned.
  if (text == nullptr || size < INET_ADDRSTRLEN) return 0;
  std::memset(text, 0, static_cast<size_t>(size));
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(size)) == nullptr) {
    std::memset(text, 0, static_cast<size_t>(size));
    return 0;
  }
  return static_cast<int>(std::strlen(text));
}

// ---- link servers -----------------------------------------------------------

void aDiscovery_ProbeLocalServers(aDiscoveryReporter& reporter) {
  const uint32_t group = sParseIPv4(aNIMBEX_PROBE_GROUP);
  uint8_t request[aNIMBEX_PROBE_REQUEST_SIZE];
  aDiscovery_EncodeProbeRequest(request);
  // Larger than a spec, so that a longer datagram is not mistaken for one.
  uint8_t answer[aLINKSPEC_WIRE_SIZE + 1];

  for (int i = 0; i < aNIMBEX_PROBE_SLOTS && !reporter.stopped(); ++i) {
    const auto requestPort = static_cast<uint16_t>(aNIMBEX_PROBE_REQUEST_PORT + i);
    const auto answerPort = static_cast<uint16_t>(aNIMBEX_PROBE_ANSWER_PORT + i);
    // A server holds its request port without address reuse: when we can
    // bind it, the slot is empty.
    if (aMulticast* free = aMulticast_Create(sLOOPBACK, group, requestPort, aMULTICAST_RECEIVER)) {
      aMulticast_Destroy(&free);
      continue;
    }
    // The answer receiver and the request sender are made separately for each occupied slot and
    // destroyed at the end of that pass.
    aMulticast* rx = aMulticast_Create(sLOOPBACK, group, answerPort, aMULTICAST_RECEIVER);
    aMulticast* tx = aMulticast_Create(sLOOPBACK, group, requestPort, aMULTICAST_SENDER);
    if (rx != nullptr && tx != nullptr &&
        aMulticast_Send(tx, request, sizeof request) == static_cast<int>(sizeof request)) {
      int n = aMulticast_Receive(rx, answer, sizeof answer);
      linkSpec spec;
      // Only a NIMBEX spec whose address is loopback is accepted as a local server.
      if (n > 0 && aDiscovery_SpecFromWire(answer, static_cast<size_t>(n), &spec) &&
          spec.type == NIMBEX && spec.t.ip.ip_address == sLOOPBACK) {
        reporter.reportOnce(spec);
      }
    }
    if (rx != nullptr) aMulticast_Destroy(&rx);
    if (tx != nullptr) aMulticast_Destroy(&tx);
  }
}

void aDiscovery_BeaconServers(aDiscoveryReporter& reporter, uint32_t networkInterface,
                              bool localMode) {
  char dotted[INET_ADDRSTRLEN];
  // Returns without any discovery when the interface cannot be written as text or the beacon
  // interface cannot be set; the restore at the end runs only after a successful set.
  if (aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted) == 0) return;
  if (!zBeaconInterface_backupSetAndLock(dotted)) return;

  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon != nullptr) {
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    // CONFIGURE makes the beacon actor answer with the address text it will use.
    char* host = zstr_recv(beacon);
    // An empty answer: czmq found no usable interface.
    if (host != nullptr && host[0] != 0) {
      const uint32_t own = sParseIPv4(host);
      zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_SIZE,
                 aDISCOVERY_BEACON_INTERVAL_MS);
      // An empty subscribe filter receives every beacon; each one arrives as the sender's address
      // text followed by a frame holding its payload.
      zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
      zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_INTERVAL_MS);

      // The windows are measured on the clock, not counted per receive:
      // beacons arriving all the time (other discoveries publish the tag
      // too) would otherwise keep the discovery going for ever.
      const uint64_t end = aTime_GetMSTicks() +
                           static_cast<uint64_t>(aDISCOVERY_BEACON_WINDOWS) * aDISCOVERY_BEACON_INTERVAL_MS;
      while (!reporter.stopped() && !zsys_interrupted) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= end) break;
        const uint64_t left = end - now;
        // Each receive waits for the lesser of the time left and one interval, so the loop never
        // runs past the end.
        zsock_set_rcvtimeo(beacon, static_cast<int>(left < aDISCOVERY_BEACON_INTERVAL_MS
                                                        ? left
                                                        : aDISCOVERY_BEACON_INTERVAL_MS));
        char* sender = zstr_recv(beacon);
        // Null after a timeout; the loop then checks the clock again.
        if (sender == nullptr) continue;
        zframe_t* frame = zframe_recv(beacon);
        linkSpec spec;
        if (frame != nullptr &&
            aDiscovery_SpecFromWire(zframe_data(frame), zframe_size(frame), &spec) &&
            spec.type == NIMBEX &&
            (!localMode || spec.t.ip.ip_address == sLOOPBACK || spec.t.ip.ip_address == own)) {
          reporter.reportOnce(spec);
        }
        zframe_destroy(&frame);
        zstr_free(&sender);
      }
      // Stops publishing and listening before the actor is destroyed.
      zstr_sendx(beacon, "SILENCE", nullptr);
      zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&host);
    zactor_destroy(&beacon);
  }
  zBeaconInterface_restoreAndUnlock();
  sPassOnInterrupt();
}

uint8_t aDiscovery_Enumerate_NimbexModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
  aDiscoveryReporter reporter(callback, reference);
  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  // A missing or loopback interface, or a host with no IPv4 interfaces, selects the local probe;
  // otherwise the beacon search runs without the local filter.
  if (networkInterface == 0 || networkInterface == sLOOPBACK ||
      aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES) == 0) {
    aDiscovery_ProbeLocalServers(reporter);
  } else {
    aDiscovery_BeaconServers(reporter, networkInterface, false);
  }
  return reporter.count();
}

// ---- entry points -----------------------------------------------------------

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface) {
  // Unknown link types find nothing and return 0.
  switch (type) {
    case NIMBEX:
      return aDiscovery_Enumerate_NimbexModules(callback, reference, networkInterface);
    case USB: {
      aDiscoveryReporter reporter(callback, reference);
      aDiscovery_EnumerateUSB(reporter);
      return reporter.count();
    }
    case TCPIP: {
      aDiscoveryReporter reporter(callback, reference);
      aDiscovery_EnumerateTCPIP(reporter);
      return reporter.count();
    }
    default:
      return 0;
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  // Null when no module with that serial is found, or when no copy could be made.
  return sFind(type, true, serialNumber, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, false, 0, networkInterface);
}
