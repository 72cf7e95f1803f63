/*
 * Finds the modules this machine can reach and fills one DeviceInfo per module with its firmware
 * version, build number and addresses, which the table printer then turns into rows.
 * Discover_Devices lists modules over USB and/or TCP/IP through a callback that appends each
 * linkSpec, then connects to each module in turn to read it. Discover_QVNetwork_Devices finds one
 * router by its serial and asks it to route to this host. It then probes each even network address
 * over I2C and connects through the router to every module that answers. _disableNimbex runs on
 * every Module before it connects, and each module that connects is disconnected before the next
 * one is tried.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Console.h"
#include "cli/Log.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "link/discover.h"
#include "objects/I2CClass.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "platform/aDefs.h"
#include "platform/aVersion.h"

using Lumivard::Quorvanta::I2CClass;
using Lumivard::Quorvanta::Module;
using Lumivard::Quorvanta::NimbexConfig;
using Lumivard::Quorvanta::SystemClass;

namespace {

// Short names for the two display levels used below.
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Discovery stays on this machine's loopback interface (network byte order).
constexpr uint32_t kLoopbackInterface = 0x0100007F;
// The command byte and query byte that _get_build_number sends; the reply is matched on both.
constexpr uint8_t kCapabilityCommand = 0x49;
constexpr uint8_t kBuildQuery = 0xFF;
// Module addresses on the device network are even, 2 to 252; 254 is never
// probed.
constexpr unsigned kFirstNetworkAddress = 2;
constexpr unsigned kLastNetworkAddress = 252;
constexpr uint8_t kI2CSpeed = 3;

// Lets unique_ptr free a linkSpec from aDiscovery_FindModule through aLinkSpec_Destroy, which
// takes the pointer's address, so the router spec is freed on every return.
struct SpecDeleter {
  void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};

}  // namespace

// Writes a NimbexConfig with enabled and fallback off, local-only on, port 0 and the loopback
// interface. The test shows that a module which is already connected refuses it, so this runs on a
// fresh Module. On failure it prints an error and returns the code.
aErr _disableNimbex(Module& module, UpdaterDisplayInterface& display) {
  NimbexConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  config.port = 0;
  config.networkInterface = kLoopbackInterface;
  const aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(ERROR, "Failed to SET network configuration");
  return err;
}

// Callback for Discover_Devices: reference is the result vector. Every spec is copied into a new
// DeviceInfo, and true is returned each time so the enumeration goes on; a null spec or reference
// adds nothing.
bool _discovered_device(const linkSpec* spec, bool* found, void* reference) {
  if (spec == nullptr || reference == nullptr) return true;
  DeviceInfo info;
  info.spec = *spec;
  static_cast<std::vector<DeviceInfo>*>(reference)->push_back(info);
  if (found != nullptr) *found = true;
  return true;
}

// Callback for _discover_link_type: reference holds {searched serial, found type}. It returns
// false to stop at the first spec with a matching serial, after storing that spec's type; every
// other spec lets the search continue. found is set even for a null spec.
bool _discovered_link(const linkSpec* spec, bool* found, void* reference) {
  if (found != nullptr) *found = true;
  if (spec == nullptr || reference == nullptr) return true;
  uint32_t* pair = static_cast<uint32_t*>(reference);
  if (spec->serial_num != pair[0]) return true;
  Log::log(DEBUG_Network_LINK, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
           int(spec->type));
  pair[1] = spec->type;
  return false;
}

// TCP/IP is searched only when USB found no match, so a module reachable both ways is reported as
// USB. When neither search matches, pair[1] stays 0 and 0 is returned.
linkType _discover_link_type(uint32_t serial) {
  uint32_t pair[2] = {serial, 0};
  aDiscovery_EnumerateModules(USB, _discovered_link, pair, kLoopbackInterface);
  if (pair[1] == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, pair, kLoopbackInterface);
  return static_cast<linkType>(pair[1]);
}

// The build is the four reply bytes after the echoed command and query, most significant first:
// bytes 00 00 10 E1 give 4321. A missing link, a failed send or receive, or a reply that is not
// six bytes long gives 0.
uint32_t _get_build_number(Module& module) {
  auto* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t address = module.getModuleAddress();
  const uint8_t query = kBuildQuery;
  if (link->sendPacket(address, kCapabilityCommand, 1, &query) != aErrNone) return 0;
  const uint8_t match[2] = {kCapabilityCommand, kBuildQuery};
  uint8_t length = sizeof match;
  uint8_t reply[aMAXPACKETBYTES] = {};
  if (link->receivePacket(address, match, &length, reply) != aErrNone || length != 6) return 0;
  return uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
}

// Stops at the first failing read and returns its error, so the fields after it keep their old
// values. On success spec.module and spec.router are replaced by the addresses the module reports.
aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  if (aErr err = system.getVersion(&version); err != aErrNone) return err;
  info.major = aVersion_ParseMajor(version);
  info.minor = aVersion_ParseMinor(version);
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  if (aErr err = system.getModule(&address); err != aErrNone) return err;
  info.spec.module = address;
  if (aErr err = system.getRouter(&address); err != aErrNone) return err;
  info.spec.router = address;
  return aErrNone;
}

// A link of 0 means USB, then TCP/IP. Every spec is collected first, then each is opened with a
// fresh Module(2, 0). A module that fails to connect stays in the list with its error code.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType link) {
  std::vector<DeviceInfo> result;
  std::vector<linkType> transports;
  if (link != 0) {
    transports.push_back(link);
  } else {
    transports = {USB, TCPIP};
  }
  for (linkType transport : transports)
    aDiscovery_EnumerateModules(transport, _discovered_device, &result, kLoopbackInterface);

  for (DeviceInfo& info : result) {
    info.model_name = aDefs_GetModelName(info.spec.model);
    Module module(2, 0);
    // When the configuration is refused, the entry keeps only its spec and model name and is never
    // connected.
    if (_disableNimbex(module, display) != aErrNone) continue;
    const aErr err = module.connectFromSpec(info.spec);
    if (err != aErrNone) {
      info.error = uint32_t(err);
    } else {
      info.build = _get_build_number(module);
      // The build is read first, and its failure shows only as build 0; info.error holds just
      // _get_version's result.
      info.error = uint32_t(_get_version(module, info));
    }
    module.disconnect();
  }
  return result;
}

// Returns an empty list when the router can't be found, configured, connected or made to route
// here; otherwise it returns one entry for each answering address.
std::vector<DeviceInfo> Updater::Discover_QVNetwork_Devices(uint32_t routerSerial, linkType link) {
  std::vector<DeviceInfo> result;
  if (link == 0) link = _discover_link_type(routerSerial);
  std::unique_ptr<linkSpec, SpecDeleter> routerSpec(aDiscovery_FindModule(link, routerSerial, kLoopbackInterface));
  if (!routerSpec) return result;

  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(2, 0);
  if (_disableNimbex(router, display) != aErrNone) return result;
  if (aErr err = router.connectFromSpec(*routerSpec); err != aErrNone) {
    display.message(ERROR, "Error %d on connectFromSpec", err);
    return result;
  }

  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // Routing must be in place before any probe; the router is disconnected on this failure path as
  // well.
  if (aErr err = routerSystem.routeToMe(1); err != aErrNone) {
    display.message(ERROR, "Error %d on route to me", err);
    router.disconnect();
    return result;
  }

  I2CClass i2c;
  i2c.init(&router, 0);
  i2c.setSpeed(kI2CSpeed);
  const uint8_t probe[2] = {0, 0};
  const uint8_t routerAddress = router.getModuleAddress();

  // Tries 2, 4, …, 252 and skips the router's own address; an address whose two-byte write fails
  // counts as empty.
  for (unsigned address = kFirstNetworkAddress; address <= kLastNetworkAddress; address += 2) {
    if (address == routerAddress) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (i2c.write(uint8_t(address), sizeof probe, probe) != aErrNone) continue;

    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module target(uint8_t(address), false, 0);
    // The result is not checked here, so the connect is attempted even when the configuration was
    // refused.
    _disableNimbex(target, display);
    if (target.connectThroughLinkModule(router) != aErrNone) continue;

    SystemClass targetSystem;
    targetSystem.init(&target, 0);
    uint32_t serial = 0;
    // A module that connects but gives no serial is dropped, not listed with an error.
    if (targetSystem.getSerialNumber(&serial) != aErrNone) {
      target.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    DeviceInfo info;
    // The transport details are the router's: a module behind a TCP/IP
    // router is listed with the router's address.
    info.spec.t = routerSpec->t;
    info.spec.type = link;
    info.spec.serial_num = serial;
    info.spec.router = routerAddress;
    info.spec.router_serial_num = routerSerial;
    info.network_address = uint16_t(address);
    // _get_version then overwrites spec.router (set just above) with the router the target
    // reports. A failed model read replaces _get_version's error in info.error.
    info.build = _get_build_number(target);
    info.error = uint32_t(_get_version(target, info));
    uint8_t model = 0;
    if (aErr err = targetSystem.getModel(&model); err != aErrNone) {
      info.error = uint32_t(err);
    } else {
      info.spec.model = model;
      info.model_name = aDefs_GetModelName(model);
    }
    target.disconnect();
    result.push_back(info);
  }

  // Routing is returned only after every address has been tried; the result of this call is not
  // checked.
  routerSystem.routeToMe(0);
  router.disconnect();
  return result;
}

// The IP flag and address are filled only for TCPIP entries and are 0 otherwise; the error is
// passed on as an int.
std::vector<DeviceRow> _device_rows(const std::vector<DeviceInfo>& list) {
  std::vector<DeviceRow> rows;
  for (const DeviceInfo& info : list) {
    const linkSpec& s = info.spec;
    rows.push_back({s.serial_num, s.module, s.router, s.model, info.major, info.minor, info.patch, info.build,
                    s.type == TCPIP, s.type == TCPIP ? s.t.ip.ip_address : 0u, int(info.error)});
  }
  return rows;
}

// Every other linkType, including 0 and INVALID, is titled "Unknown".
const char* _transport_name(linkType link) { return link == USB ? "USB" : link == TCPIP ? "TCPIP" : "Unknown"; }

void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& list, linkType link) {
  _display_device_rows(display, _transport_name(link), _device_rows(list));
}
