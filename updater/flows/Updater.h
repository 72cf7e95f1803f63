// The Updater: every command's work on modules, the update server and the
// local store.
//
// main creates one Updater and calls the operations below in its fixed order.
// Each operation makes its own store, BIRD file and module objects, releases
// them before it returns and reports through the display it was given; nothing
// is cached between operations except what the store writes to disk.
//
// Ownership: the Updater keeps a reference to the display, which must outlive
// it. Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/UpdaterDisplayInterface.h"
#include "link/aLink.h"

class BirdFile;
class CLI_Display;

// Four 32-bit words that identify a processor (the recovery key of a module).
struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};

// One discovered module.
struct DeviceInfo {
  linkSpec spec{};                // as discovered; addresses as read from the module
  uint16_t network_address = 0;   // I2C address behind a router, else 0
  uint32_t build = 0;             // firmware build number, 0 when unknown
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string model_name;
  uint32_t error = 0;  // aErr of the step that failed while reading the module
};

// Build number text to version text.
typedef std::map<std::string, std::string> BuildMap;

// What "--plan" describes: the update (or download) the command line asks
// for. `transport` is the command line's code; kPlanTransportRecover for
// recovery through a boot ROM.
constexpr uint32_t kPlanTransportRecover = 255;
struct PlanRequest {
  uint32_t serial = 0;
  uint32_t router_serial = 0;
  uint32_t transport = 1;
  std::string serial_port;
  uint32_t baud_rate = 115200;
  std::string build;      // decimal text; empty: the newest
  std::string bird_file;  // a given file instead of the store
  bool download = false;  // "-G" first
  bool update = false;    // "-U"
  bool return_check = true;
};

class Updater {
 public:
  Updater(const char* server_url, const char* store_path, UpdaterDisplayInterface& display);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reads the processor's fingerprint through its boot ROM on `port`.
  bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string bird_file,
                       uint32_t baud_rate, bool reset_after);

  // Downloads one build into the store; returns the build number, 0 on failure.
  uint32_t Download_Firmware(uint32_t serial, std::string build, bool override_validation, bool no_cal);

  std::vector<DeviceInfo> Discover_QVNetwork_Devices(uint32_t router_serial, linkType link);
  std::vector<DeviceInfo> Discover_Devices(linkType link);

  void Set_UEIBytes_Load(bool use) { use_uei_bytes = use; }

  // Recovers a module through its boot ROM on `port`. An LPC ROM is
  // identified and flashed at `baud_rate` (the "-o" rate, 115200 unless
  // given). Recovery makes no model check, so `override_model_check` has
  // nothing to override: a generic image is refused all the same.
  bool Recover_Firmware(std::string port, uint32_t build, uint32_t baud_rate, uint32_t serial,
                        std::string bird_file, bool override_model_check);

  bool Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file, uint8_t module_address,
                       uint32_t router_serial, bool override_model_check);

  // The BIRD file an update or recovery sends: `bird_file` as given, else
  // the build from the device's store directory (created when missing),
  // downloaded first when it is not there and `download_if_missing` is set.
  // Prints "<verb> from Birdfile: ..." or "<verb> firmware with build: ...".
  // Throws std::runtime_error when the file cannot be loaded; an empty
  // BirdFile (blockCount 0) when the store cannot be made.
  BirdFile load_bird(const char* verb, std::string bird_file, uint32_t serial, uint32_t build,
                     bool download_if_missing);

  // Prints, as info lines, what the download and update of `request` would
  // do: module, transport, build and its source (store, given file or the
  // server at server_url), the stored file's SHA-256 standing and its loader
  // and firmware blocks with sizes and load addresses. Reads the store only:
  // makes no request to the server and opens no link. False (after an error
  // line) when the update as planned would fail for want of a usable build.
  bool Plan_Update(const PlanRequest& request);

  BuildMap Get_BuildList(uint32_t serial);
  BuildMap Get_BuildListLocal(uint32_t serial);
  // For each stored build of the device (same keys as Get_BuildListLocal
  // for "<build>.bird" files) how it stands against its SHA-256 record:
  // "verified", "unverified" (no record), "damaged" (differs from its
  // record) or "unreadable". Empty when no build of the device has a record,
  // so a store written before records existed lists as it always did.
  BuildMap Get_BuildChecksLocal(uint32_t serial);
  std::string Get_JWT(uint32_t serial);

  const std::string server_url;
  const std::string store_path;
  UpdaterDisplayInterface& display;
  uint8_t device_kind = 0;  // recovery boot ROM found by the last fingerprint request
  bool use_uei_bytes = false;
  // The build the last successful Update_Firmware transferred (the file's
  // build for "-f"); 0 until then.
  uint32_t last_transfer_build = 0;
  // Whether Update_Firmware, after the reboot, waits for the module to come
  // back and fails unless it runs the new build. Off here; the command line
  // switches it on unless told otherwise.
  bool return_check = false;
  // The build the module reported after the last update's reboot; 0 when
  // it was not checked or the module did not come back.
  uint32_t returned_build = 0;
};

// Listings of the commands' results, one info line each: the data in the
// plain form cli/Console.h prints.
void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& list, linkType link);
void _display_builds(CLI_Display& display, BuildMap& builds, uint32_t serial);
// The local build list with a third column, the SHA-256 check of each build
// (`checks` as Get_BuildChecksLocal gives it; entries without one, files
// that are no builds, keep the two columns).
void _display_checked_builds(CLI_Display& display, BuildMap& builds, BuildMap& checks, uint32_t serial);
void _display_fingerprint(CLI_Display& display, Fingerprint& fingerprint);

// The device list's rows and transport name, for the table and "--json".
std::vector<DeviceRow> _device_rows(const std::vector<DeviceInfo>& list);
const char* _transport_name(linkType link);
