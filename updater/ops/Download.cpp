/*
 * Download and build-list operations each report themselves unavailable and return an empty
 * result: build 0, an empty map or an empty token. _display_builds prints nothing, and
 * _display_jwt prints the token as one info line.
 */
#include "app/CLI_Display.h"
#include "ops/Unavailable.h"
#include "ops/Updater.h"

uint32_t Updater::Download_Firmware(uint32_t, std::string, bool, bool) {
  _report_unavailable(display, "Download_Firmware");
  return 0;
}

BuildMap Updater::Get_BuildList(uint32_t) {
  _report_unavailable(display, "Get_BuildList");
  return {};
}

BuildMap Updater::Get_BuildListLocal(uint32_t) {
  _report_unavailable(display, "Get_BuildListLocal");
  return {};
}

std::string Updater::Get_JWT(uint32_t) {
  _report_unavailable(display, "Get_JWT");
  return {};
}

void _display_builds(CLI_Display&, BuildMap&, uint32_t) {}

void _display_jwt(CLI_Display& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", token.c_str());
}
