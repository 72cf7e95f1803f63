// The building blocks of the discover and update commands that the recovery
// flow and the tests reuse.
//
// Every helper runs on the caller's thread, uses only the objects it is
// given and keeps nothing between calls. Module objects passed in are owned
// by the caller; a helper may connect or disconnect them but never destroys
// them. Messages go to the display given, details to the log (DEBUG_Updater,
// DEBUG_Network_LINK).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/UpdaterDisplayInterface.h"
#include "flows/Updater.h"
#include "link/aLink.h"
#include "objects/Module.h"
#include "platform/aError.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

// The value of a store result, or std::runtime_error with its reason. Within
// the flows a failed load unwinds to the operation that reports it; no
// exception leaves the flows.
template <class T>
T _take(Result<T>&& result) {
  if (!result) throw std::runtime_error(result.reason());
  return std::move(*result);
}

// ---- discovery ------------------------------------------------------------

// Switches the module object's link server off (direct links only, discovery
// on 127.0.0.1). Prints "Failed to SET network configuration" and returns the
// error when the object refuses (for instance while connected).
aErr _disableNimbex(Lumivard::Quorvanta::Module& module, UpdaterDisplayInterface& display);

// The firmware build the connected module reports; 0 on any failure
// (not connected, no reply within 1000 ms, a reply of another length).
uint32_t _get_build_number(Lumivard::Quorvanta::Module& module);

// Reads version, module address and router address of the connected module
// into info. Returns the first failing read's error (the fields read before
// it are kept), else aErrNone.
aErr _get_version(Lumivard::Quorvanta::Module& module, DeviceInfo& info);

// USB or TCPIP, whichever first reports the serial number; 0 when neither.
// Sends TCP/IP discovery multicast when USB does not have it.
linkType _discover_link_type(uint32_t serial);

// Discovery callbacks. `reference` is a std::vector<DeviceInfo>* for
// _discovered_device (appends a record, continues), a uint32_t[2] (serial
// number searched, link type found) for _discovered_link (stops at the
// serial number).
bool _discovered_device(const linkSpec* spec, bool* found, void* reference);
bool _discovered_link(const linkSpec* spec, bool* found, void* reference);

// ---- update ---------------------------------------------------------------

// Checks the stored build `name` of the device's directory against its
// SHA-256 record before it is used: a match passes silently, a build without
// a record passes after one info line saying it is unverified; a mismatch or
// an unreadable record prints an error naming the file and throws
// std::runtime_error.
void _check_stored_image(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& name);

// The build an update without an explicit build or file uses: serverBuild
// when the device's store directory already holds it (else, when it was
// non-zero, "New firmware is available..." is printed), then the build
// named by the settings' "LATEST_DOWNLOAD", then "LATEST_TRANSFER". 0 when
// none applies; the settings are only read, never changed.
uint32_t _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serverBuild);

// The newest build the server names for the device; 0 when it cannot be
// asked or answers no decimal number.
uint32_t _server_newest_build(uint32_t serial, const char* server_url);

// Whether the file may go to the connected module: it has blocks, a
// device-specific image names this serial number, the module reports this
// serial number and a model the file accepts. Prints the model mismatch.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Lumivard::Quorvanta::Module& module,
                        uint32_t serial);

// Sends every loader block and starts the loader. A block that is not taken
// is prepared and sent again, up to kFirmwareBlockAttempts tries in all;
// one never taken fails the phase (the loader is then not started). A
// prepare that times out is tolerated, as is a start that times out.
aErr _transfer_loader(UpdaterDisplayInterface& display, Lumivard::Quorvanta::Module& module, BirdFile& file);
// The same; `loaderRefused` tells whether the module refused the first loader
// block's prepare, as a module that still runs its loader does.
aErr _transfer_loader(UpdaterDisplayInterface& display, Lumivard::Quorvanta::Module& module, BirdFile& file,
                      bool& loaderRefused);

// After the loader started: when the module's link dropped or no longer
// answers the address query, connects again until the module answers: over
// USB by serial number (the module comes back as a new device), elsewhere
// from the stored link specifier (TCP/IP address, or the router's link).
// Attempts follow each other kLoaderReconnectRetryMs apart for at most
// kLoaderReconnectAttempts * kLoaderReconnectSpacingMs in all. Running out of
// time is left to the next exchange to report.
void _reconnect_after_loader(Lumivard::Quorvanta::Module& target, uint32_t serial);

// After the reboot that ends an update: drops the old link and connects
// again until the module reports its firmware build, over USB by serial
// number, elsewhere from the stored link specifier; turns the spinner
// meanwhile. Returns the build, 0 when the module did not answer within
// `waitMs`. Leaves `target` disconnected.
uint32_t _await_return(UpdaterDisplayInterface& display, Lumivard::Quorvanta::Module& target, uint32_t serial,
                       uint32_t waitMs);

// Sends every firmware block (up to five attempts each) and reboots the
// module into the new firmware.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Lumivard::Quorvanta::Module& module, BirdFile& file,
                        bool throughRouter, bool useUEIBytes);

// How often one firmware block is tried before the update gives up.
constexpr int kFirmwareBlockAttempts = 5;
// How often the reboot is asked for when the module, reached directly, still
// runs its loader afterwards (its link dropped before the request reached it).
constexpr int kRebootAttempts = 3;
// How long the update looks for a module that restarted into its loader and
// dropped off: as long as 15 attempts one second apart would take.
constexpr int kLoaderReconnectAttempts = 15;
constexpr uint32_t kLoaderReconnectSpacingMs = 1000;
// The pause between two of those attempts.
constexpr uint32_t kLoaderReconnectRetryMs = 50;
// How long an update waits for the module to come back from its reboot
// with the new firmware, and the spinner's label meanwhile.
constexpr uint32_t kReturnWaitMs = 20000;
constexpr const char kReturnSpinnerLabel[] = "Waiting for the module";
