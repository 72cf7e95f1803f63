#include "flows/Commands.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Console.h"
#include "cli/JsonReport.h"
#include "cli/Log.h"
#include "cli/Parameters.h"
#include "cli/path.h"
#include "flows/Updater.h"
#include "platform/aDefs.h"
#include "platform/aDirectory.h"
#include "platform/aTime.h"
#include "serverclient/UpdateServerRequest.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The storage directory: <-i directory>/updater, or ~/.lumivard/updater.
// Empty when there is no home directory to put it in.
std::string settle_store_path(CLI_Display& display, const Parameters& params) {
  std::string directory = params.store_directory;
  if (directory.empty()) {
    char home[2048] = "";
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone || home[0] == '\0') {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      // Working in an empty path would scatter files into the current
      // directory; better to stop and say how to choose one.
      display.message(ERROR, "Could not find the home directory; use -i to choose a storage directory");
      return {};
    }
    directory = BuildPath(home, ".lumivard", nullptr);
  }
  return BuildPath(directory.c_str(), "updater", nullptr);
}

int run_update(Updater& updater, CLI_Display& display, Parameters& params) {
  char* end = nullptr;
  const uint32_t build = params.build.empty() ? 0 : _get_int_arg(params.build.c_str(), &end);
  updater.Set_UEIBytes_Load(params.use_uei_bytes);
  updater.return_check = params.return_check;
  bool ok;
  if (params.transport == TRANSPORT_RECOVER) {
    ok = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                  params.bird_file, params.override_model_check);
  } else {
    if (params.serial_number == 0) {
      display.message(ERROR, "Must specify the specific device to be updated");
      return 1;
    }
    ok = updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                 params.router_serial_number, params.override_model_check);
  }
  return ok ? 0 : 1;
}

int run_discover(Updater& updater, CLI_Display& display, const Parameters& params, JsonReport* json) {
  const linkType link = params.transport_given && params.transport != TRANSPORT_RECOVER
                            ? static_cast<linkType>(params.transport)
                            : INVALID;
  if (params.router_serial_number != 0) {
    display.message(INFO, "Searching for Quorvanta Network devices connected to %08X", params.router_serial_number);
    auto list = updater.Discover_QVNetwork_Devices(params.router_serial_number, link);
    if (json != nullptr) {
      json->devices(_transport_name(link), params.router_serial_number, _device_rows(list));
    } else {
      _display_device_list(display, list, link);
    }
  } else {
    display.message(INFO, "Searching for Quorvanta devices");
    const linkType search = link == INVALID ? USB : link;
    auto list = updater.Discover_Devices(search);
    if (json != nullptr) {
      json->devices(_transport_name(search), 0, _device_rows(list));
    } else {
      _display_device_list(display, list, search);
    }
  }
  return 0;
}

// "-B", "-L" and "-J" need a serial number.
bool require_serial(CLI_Display& display, const Parameters& params, const char* message) {
  if (params.serial_number != 0) return true;
  display.message(ERROR, "%s", message);
  _display_usage(false, false);
  return false;
}

// "-N": 0 when the fingerprint was shown, 1 when none came, -1 (after the
// message) when the command line lacks the port.
int run_fingerprint(Updater& updater, CLI_Display& display, const Parameters& params, JsonReport* json) {
  if (params.serial_port.empty()) {
    display.message(ERROR, "Must specify the serial port used for connecting");
    return -1;
  }
  Fingerprint fingerprint;
  if (updater.Get_Fingerprint(fingerprint, params.serial_port, 0xACFAECEA, params.bird_file, params.baud_rate,
                              true)) {
    if (json != nullptr) {
      json->fingerprint(params.serial_port, &fingerprint.word);
    } else {
      _display_fingerprint(display, fingerprint);
    }
    return 0;
  }
  if (json != nullptr) json->fingerprint(params.serial_port, nullptr);
  display.message(ERROR, "Got no response from chip");
  return 1;
}

// "-G": 0 when the build was downloaded (its number then in params.build), 1
// when not, -1 (after the message) when the command line lacks the serial.
int run_get_build(Updater& updater, CLI_Display& display, Parameters& params) {
  if (params.serial_number == 0) {
    display.message(ERROR, "-G must specify a specific device via -d");
    display.message(ERROR, "--help for usage information");
    return -1;
  }
  display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serial_number);
  if (params.build.empty()) {
    display.message(INFO, "No build specified");
    display.message(INFO, "Using Latest build");
  } else {
    display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
  }
  const uint32_t got = updater.Download_Firmware(params.serial_number, params.build, params.override_model_check, false);
  if (got == 0) return 1;
  params.build = std::to_string(got);
  return 0;
}

// "--plan" with "-U" or "-G": what they would do, and nothing else runs.
// A list of modules gets one plan each; "-d all" is refused, since finding
// the modules would already be a search on the wire.
int run_plan(Updater& updater, CLI_Display& display, const Parameters& params) {
  if (params.all_modules) {
    display.message(ERROR, "--plan needs the modules named with -d: \"all\" would search for them");
    return 1;
  }
  if (!params.serial_numbers.empty()) {
    int code = 0;
    for (uint32_t serial : params.serial_numbers) {
      Parameters one = params;
      one.serial_number = serial;
      one.serial_numbers.clear();
      if (run_plan(updater, display, one) != 0) code = 1;
    }
    return code;
  }
  const bool update = params.commands.IsSet(CMD_UPDATE);
  if (params.serial_number == 0 && !(update && params.transport == TRANSPORT_RECOVER)) {
    display.message(ERROR, update ? "Must specify the specific device to be updated"
                                  : "-G must specify a specific device via -d");
    return 1;
  }
  PlanRequest request;
  request.serial = params.serial_number;
  request.router_serial = params.router_serial_number;
  request.transport = params.transport;
  request.serial_port = params.serial_port;
  request.baud_rate = params.baud_rate;
  request.build = params.build;
  request.bird_file = params.bird_file;
  request.download = params.commands.IsSet(CMD_GET_BUILD);
  request.update = update;
  request.return_check = params.return_check;
  return updater.Plan_Update(request) ? 0 : 1;
}

// What discovery tells of the modules of a run per module: all of them for
// "-d all", else those of the list (or the one serial number) it finds. The search follows
// "-t" and "-r" as "-D" does; a list searched without "-t" looks on USB and
// then, for modules USB does not know, on TCP/IP, as the update's own
// connection does.
std::vector<DeviceInfo> discover_modules(Updater& updater, CLI_Display& display, const Parameters& params) {
  const linkType link = params.transport_given ? static_cast<linkType>(params.transport) : INVALID;
  if (params.router_serial_number != 0) {
    display.message(INFO, "Searching for Quorvanta Network devices connected to %08X", params.router_serial_number);
    return updater.Discover_QVNetwork_Devices(params.router_serial_number, link);
  }
  display.message(INFO, "Searching for Quorvanta devices");
  std::vector<DeviceInfo> found = updater.Discover_Devices(link == INVALID ? USB : link);
  if (link != INVALID || params.all_modules) return found;
  std::vector<uint32_t> wanted = params.serial_numbers;
  if (wanted.empty()) wanted.push_back(params.serial_number);
  const bool missing = std::any_of(wanted.begin(), wanted.end(), [&](uint32_t s) {
    return std::none_of(found.begin(), found.end(), [&](const DeviceInfo& i) { return i.spec.serial_num == s; });
  });
  if (missing) {
    std::vector<DeviceInfo> more = updater.Discover_Devices(TCPIP);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// "-G" and "-U" for each module in turn: one failure does not stop the
// others. Ends with the summary (table or "--json"); 0 when every module
// succeeded, else 1.
int run_modules(Updater& updater, CLI_Display& display, const Parameters& params, JsonReport* json) {
  const bool update = params.commands.IsSet(CMD_UPDATE) && !params.commands.IsSet(CMD_DISCOVER);
  std::vector<DeviceInfo> found;
  if (params.all_modules || update) found = discover_modules(updater, display, params);

  std::vector<uint32_t> serials = params.serial_numbers;
  if (params.all_modules) {
    for (const DeviceInfo& info : found) {
      if (info.spec.serial_num != 0 &&
          std::find(serials.begin(), serials.end(), info.spec.serial_num) == serials.end()) {
        serials.push_back(info.spec.serial_num);
      }
    }
    if (serials.empty()) display.message(ERROR, "No devices found");
  } else if (serials.empty()) {
    serials.push_back(params.serial_number);
  }

  std::vector<SummaryRow> rows;
  bool failed = serials.empty();
  for (size_t i = 0; i < serials.size(); ++i) {
    SummaryRow row;
    row.serial = serials[i];
    for (const DeviceInfo& info : found) {
      if (info.spec.serial_num != row.serial) continue;
      row.model = info.model_name.empty() ? aDefs_GetModelName(info.spec.model) : info.model_name;
      row.old_build = info.build;
    }
    if (several_modules(params)) display.message(INFO, "Device %08X (%zu of %zu)", row.serial, i + 1, serials.size());
    Parameters one = params;
    one.serial_number = row.serial;
    one.serial_numbers.clear();
    one.all_modules = false;
    const uint64_t start = aTime_GetMSTicks();
    int code = 0;
    if (one.commands.IsSet(CMD_GET_BUILD)) {
      code = run_get_build(updater, display, one) == 0 ? 0 : 1;
      if (code == 0) row.new_build = uint32_t(std::strtoul(one.build.c_str(), nullptr, 10));
    }
    if (update) {
      updater.last_transfer_build = 0;
      updater.returned_build = 0;
      code = run_update(updater, display, one);
      // The build the module reported after its reboot, when it was checked.
      const uint32_t now_runs = updater.returned_build != 0 ? updater.returned_build : updater.last_transfer_build;
      row.new_build = code == 0 ? now_runs : 0;
    }
    row.ok = code == 0;
    row.seconds = double(aTime_GetMSTicks() - start) / 1000.0;
    failed = failed || !row.ok;
    rows.push_back(row);
  }

  if (json != nullptr) {
    json->modules(rows);
  } else {
    _display_summary(display, rows);
  }
  return failed ? 1 : 0;
}

int dispatch(CLI_Display& display, Parameters& params, JsonReport* json) {
  _display_app_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    _display_copyright(display);
    _display_usage(params.log_mask_given, params.help_requested);
    return 0;
  }

  // Recovery finds its module on one serial port; a list cannot name ports.
  if (several_modules(params) && params.transport == TRANSPORT_RECOVER) {
    display.message(ERROR, "Recovery takes one device at a time: give one serial number with -d");
    return 1;
  }

  const std::string store_path = settle_store_path(display, params);
  if (store_path.empty()) return 1;
  if (aDirectory_Ensure(store_path.c_str(), 0755) != aErrNone) {
    display.message(ERROR, "Could not find updater directory at %s", store_path.c_str());
    return 1;
  }

  Updater updater(params.server_url.c_str(), store_path.c_str(), display);
  int pending = 0;

  if (params.plan && params.commands.IsSet(CMD_UPDATE | CMD_GET_BUILD)) return run_plan(updater, display, params);

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    pending = run_fingerprint(updater, display, params, json);
    if (pending < 0) return 1;
  }

  // Several modules, or one reported as a document: "-G" and "-U" run per
  // module and end with the summary. One serial number without "--json"
  // goes the single module's way below, which prints no summary.
  const bool per_module = several_modules(params) ||
                          (json != nullptr && params.serial_number != 0 && params.transport != TRANSPORT_RECOVER);
  if (per_module && params.commands.IsSet(CMD_GET_BUILD | CMD_UPDATE)) {
    pending = run_modules(updater, display, params, json);
    if (params.commands.IsSet(CMD_DISCOVER)) return run_discover(updater, display, params, json);
    if (params.commands.IsSet(CMD_UPDATE)) return pending;
  } else if (params.commands.IsSet(CMD_GET_BUILD)) {
    pending = run_get_build(updater, display, params);
    if (pending < 0) return 1;
  }

  if (params.commands.IsSet(CMD_DISCOVER)) return run_discover(updater, display, params, json);

  if (params.commands.IsSet(CMD_UPDATE)) return run_update(updater, display, params);

  if (several_modules(params) && params.commands.IsSet(CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_JWT)) {
    display.message(ERROR, "-B, -L and -J take one device; a list or \"all\" is for -G and -U");
    return 1;
  }

  if (params.commands.IsSet(CMD_LIST_BUILDS)) {
    if (!require_serial(display, params, "Error must supply a serial number for the List Builds command")) return 1;
    auto builds = updater.Get_BuildList(params.serial_number);
    if (json != nullptr) {
      json->builds("builds", params.serial_number, UpdateServerRequest::SortBuildsByVersion(builds));
    } else {
      _display_builds(display, builds, params.serial_number);
    }
    return 0;
  }

  if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    if (!require_serial(display, params, "Error must supply a serial number for the List Local Builds command")) {
      return 1;
    }
    auto builds = updater.Get_BuildListLocal(params.serial_number);
    // The SHA-256 column appears once any build of the device has a record.
    auto checks = updater.Get_BuildChecksLocal(params.serial_number);
    if (json != nullptr) {
      json->builds("local_builds", params.serial_number, UpdateServerRequest::SortBuildsByVersion(builds), &checks);
    } else if (checks.empty()) {
      _display_builds(display, builds, params.serial_number);
    } else {
      _display_checked_builds(display, builds, checks, params.serial_number);
    }
    return 0;
  }

  if (params.commands.IsSet(CMD_JWT)) {
    if (!require_serial(display, params, "Error must supply a serial number for the Get JWT command")) return 1;
    const std::string token = updater.Get_JWT(params.serial_number);
    if (json != nullptr) {
      json->jwt(params.serial_number, token);
    } else {
      _display_jwt(display, token);
    }
    return 0;
  }

  return pending;
}

}  // namespace

int Updater_Main(int argc, char** argv) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  if (_get_params(display, argc, argv, &params) != 0) {
    // A rejected command line writes no document, and nothing else either.
    if (params.json) display.info_to_stderr(true);
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(&params);
    return 1;
  }
  if (!params.json) {
    const int code = dispatch(display, params, nullptr);
    _release_params(&params);
    return code;
  }
  // Standard output holds the document and nothing else.
  display.info_to_stderr(true);
  JsonReport json;
  int code = dispatch(display, params, &json);
  const bool shown = params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask);
  if (!shown && !json.write(stdout)) code = 1;
  _release_params(&params);
  return code;
}
