// What the commands print as their result, line by line: the program's
// banner, device lists, build lists, tokens and fingerprints. Formatting only;
// the flows gather the data and hand it over in plain form, so nothing here
// knows links, stores or the server. Every line goes through the display's
// message() at info level. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"

void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);

// One discovered module as the device list shows it.
struct DeviceRow {
  uint32_t serial = 0;
  uint32_t module = 0;
  uint32_t router = 0;
  uint32_t model = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  uint32_t build = 0;
  bool tcpip = false;
  uint32_t ip = 0;  // network byte order; shown for TCP/IP rows
  int error = 0;    // non-zero: the module could not be asked (shown instead)
};

// "Discovered Devices: (<transport>)", a header (with an address column
// unless the transport is "USB") and one line per row.
void _display_device_rows(UpdaterDisplayInterface& display, const char* transport,
                          const std::vector<DeviceRow>& rows);

// The builds in the order given (build, version), or "No builds found".
void _display_build_rows(UpdaterDisplayInterface& display, const std::vector<std::pair<std::string, std::string>>& rows,
                         uint32_t serial);

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

// "[ w0 w1 w2 w3 ]" in word order.
void _display_fingerprint_words(UpdaterDisplayInterface& display, const uint32_t (&words)[4]);

// One module's line in the summary that ends a run over several modules.
struct SummaryRow {
  uint32_t serial = 0;
  std::string model;       // empty when discovery did not see the module
  uint32_t old_build = 0;  // build it ran before, 0 when not known
  uint32_t new_build = 0;  // build downloaded or transferred, 0 when none
  bool ok = false;
  double seconds = 0.0;
};

// "Summary:", a header and one line per module; unknown values show as "-".
void _display_summary(UpdaterDisplayInterface& display, const std::vector<SummaryRow>& rows);
