/*
 * Formats printf-style messages and routes each by level to the front end's output.
 */
#include "cli/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // Cut-off text still ends with a terminating null.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level == LEVEL_ERROR) {
    error_message(text);
  } else {
    info_message(text);
  }
}
