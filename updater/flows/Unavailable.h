// What an operation that this build does not contain reports.
#pragma once

#include "cli/UpdaterDisplayInterface.h"

inline void _report_unavailable(UpdaterDisplayInterface& display, const char* operation) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s is not available in this build", operation);
}
