/*
 * Formats command results as fixed-column text lines, each passed to the display's message() at
 * info level. Device rows take one of three layouts (TCP/IP with address, error, plain), build
 * lists cut their columns to 15 characters, and summaries show unknown builds and models as "-".
 */
#include "cli/Console.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/aDefs.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;

}  // namespace

void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(INFO, "%s (%s)", "Updater", "Version: 2.11.2 Apr 29 2025");
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(INFO, "Copyright (c) 2025 Lumivard. All rights reserved.");
}

void _display_device_rows(UpdaterDisplayInterface& display, const char* transport,
                          const std::vector<DeviceRow>& rows) {
  display.message(INFO, "Discovered Devices: (%s)", transport);
  if (rows.empty()) {
    display.message(INFO, "    No devices found.");
    return;
  }
  // Only the exact string "USB" drops the address column from the header.
  if (std::strcmp(transport, "USB") == 0) {
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)");
  } else {
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]");
  }
  for (const DeviceRow& r : rows) {
    const char* model = aDefs_GetModelName(r.model);
    if (r.tcpip) {
      uint8_t ip[4];
      // The address is kept in network byte order, so its bytes in memory already run in dotted
      // order; copying them out keeps the output independent of the host's byte order.
      std::memcpy(ip, &r.ip, sizeof ip);
      char address[20];
      std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) %s", r.serial, r.module, r.router,
                      model, r.major, r.minor, r.patch, r.build, address);
    } else if (r.error != 0) {
      display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]", r.serial, r.error);
    } else {
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)", r.serial, r.module, r.router, model,
                      r.major, r.minor, r.patch, r.build);
    }
  }
}

void _display_build_rows(UpdaterDisplayInterface& display, const std::vector<std::pair<std::string, std::string>>& rows,
                         uint32_t serial) {
  if (rows.empty()) {
    display.message(INFO, "No builds found for device [%08" PRIX32 "]", serial);
    return;
  }
  // The extra "\n" leaves a blank line between the title and the column header, because message()
  // adds its own line feed.
  display.message(INFO, "Build List for device [%08" PRIX32 "]:\n", serial);
  // "%-15.15s" pads each column to 15 characters and cuts longer text, so a 20-character version
  // shows only its first 15.
  display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : rows) display.message(INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(INFO, "%s", token.c_str());
}

void _display_fingerprint_words(UpdaterDisplayInterface& display, const uint32_t (&words)[4]) {
  display.message(INFO, "[ %08X %08X %08X %08X ]", words[0], words[1], words[2], words[3]);
}

namespace {

// 0 means unknown and shows as "-"; any other build prints in decimal, e.g. 700 as "700".
std::string build_or_dash(uint32_t build) { return build == 0 ? "-" : std::to_string(build); }

}  // namespace

void _display_summary(UpdaterDisplayInterface& display, const std::vector<SummaryRow>& rows) {
  display.message(INFO, "Summary:");
  display.message(INFO, "    Device    Model          Old build   New build   Result   Time");
  for (const SummaryRow& r : rows) {
    // Seconds print with one decimal place, e.g. 12.34 as "12.3 s".
    display.message(INFO, "    %08" PRIX32 "  %-14s %-11s %-11s %-8s %.1f s", r.serial,
                    r.model.empty() ? "-" : r.model.c_str(), build_or_dash(r.old_build).c_str(),
                    build_or_dash(r.new_build).c_str(), r.ok ? "ok" : "failed", r.seconds);
  }
}
