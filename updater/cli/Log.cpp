/*
 * Holds the log's process-wide state and formats each enabled line into a fixed buffer before
 * writing it to the chosen output.
 */
#include "cli/Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

uint32_t Log::package_bitmask = 0;
bool Log::timestamped = false;
FILE* Log::fh = nullptr;

void Log::log(unsigned package, const char* format, ...) {
  if (!IsActive(package)) return;

  if (timestamped && std::strlen(format) > 10) {
    char stamp[128];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    if (std::strftime(stamp, sizeof stamp, TIMESTAMP_FORMAT, &utc) > 0) {
      std::fprintf(stdout, "%s%s", stamp, SEPARATOR);
    }
  }

  char text[2048];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer text to 2047 characters and always terminates it.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (fh != nullptr) std::fputs(text, fh);
}
