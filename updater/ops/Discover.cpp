/*
 * Discovery operations report themselves unavailable through the display and return empty device
 * lists; the list printer prints nothing.
 */
#include "app/CLI_Display.h"
#include "ops/Unavailable.h"
#include "ops/Updater.h"

std::vector<DeviceInfo> Updater::Discover_QVNetwork_Devices(uint32_t, linkType) {
  _report_unavailable(display, "Discover_QVNetwork_Devices");
  return {};
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
  _report_unavailable(display, "Discover_Devices");
  return {};
}

void _display_device_list(CLI_Display&, std::vector<DeviceInfo>&, linkType) {}
