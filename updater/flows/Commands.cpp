#include "flows/Commands.h"

#include <cstdlib>
#include <string>

#include "cli/CLI_Display.h"
#include "cli/Console.h"
#include "cli/Log.h"
#include "cli/Parameters.h"
#include "cli/path.h"
#include "flows/Updater.h"
#include "platform/aDirectory.h"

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

int run_discover(Updater& updater, CLI_Display& display, const Parameters& params) {
  const linkType link = params.transport_given && params.transport != TRANSPORT_RECOVER
                            ? static_cast<linkType>(params.transport)
                            : INVALID;
  if (params.router_serial_number != 0) {
    display.message(INFO, "Searching for Quorvanta Network devices connected to %08X", params.router_serial_number);
    auto list = updater.Discover_QVNetwork_Devices(params.router_serial_number, link);
    _display_device_list(display, list, link);
  } else {
    display.message(INFO, "Searching for Quorvanta devices");
    const linkType search = link == INVALID ? USB : link;
    auto list = updater.Discover_Devices(search);
    _display_device_list(display, list, search);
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
int run_fingerprint(Updater& updater, CLI_Display& display, const Parameters& params) {
  if (params.serial_port.empty()) {
    display.message(ERROR, "Must specify the serial port used for connecting");
    return -1;
  }
  Fingerprint fingerprint;
  if (updater.Get_Fingerprint(fingerprint, params.serial_port, 0xACFAECEA, params.bird_file, params.baud_rate,
                              true)) {
    _display_fingerprint(display, fingerprint);
    return 0;
  }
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
int run_plan(Updater& updater, CLI_Display& display, const Parameters& params) {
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

int dispatch(CLI_Display& display, Parameters& params) {
  _display_app_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    _display_copyright(display);
    _display_usage(params.log_mask_given, params.help_requested);
    return 0;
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
    pending = run_fingerprint(updater, display, params);
    if (pending < 0) return 1;
  }
  if (params.commands.IsSet(CMD_GET_BUILD)) {
    pending = run_get_build(updater, display, params);
    if (pending < 0) return 1;
  }

  if (params.commands.IsSet(CMD_DISCOVER)) return run_discover(updater, display, params);

  if (params.commands.IsSet(CMD_UPDATE)) return run_update(updater, display, params);

  if (params.commands.IsSet(CMD_LIST_BUILDS)) {
    if (!require_serial(display, params, "Error must supply a serial number for the List Builds command")) return 1;
    auto builds = updater.Get_BuildList(params.serial_number);
    _display_builds(display, builds, params.serial_number);
    return 0;
  }

  if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    if (!require_serial(display, params, "Error must supply a serial number for the List Local Builds command")) {
      return 1;
    }
    auto builds = updater.Get_BuildListLocal(params.serial_number);
    // The SHA-256 column appears once any build of the device has a record.
    auto checks = updater.Get_BuildChecksLocal(params.serial_number);
    if (checks.empty()) {
      _display_builds(display, builds, params.serial_number);
    } else {
      _display_checked_builds(display, builds, checks, params.serial_number);
    }
    return 0;
  }

  if (params.commands.IsSet(CMD_JWT)) {
    if (!require_serial(display, params, "Error must supply a serial number for the Get JWT command")) return 1;
    _display_jwt(display, updater.Get_JWT(params.serial_number));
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
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(&params);
    return 1;
  }
  const int code = dispatch(display, params);
  _release_params(&params);
  return code;
}
