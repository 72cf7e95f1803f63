// Collects what the application's Log writes while the object lives, with
// the given diagnostic packages switched on; the previous output and package
// mask come back on destruction. For tests of programs that link updater_cli.
// Not thread-safe: Log's output and mask are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/Log.h"

namespace qvtest {

class LogCapture {
 public:
  explicit LogCapture(uint32_t packages)
      : saved_mask_(Log::package_bitmask), saved_output_(Log::fh), file_(std::tmpfile()) {
    Log::package_bitmask = packages;
    Log::SetOutput(file_);
  }
  ~LogCapture() {
    Log::SetOutput(saved_output_);
    Log::package_bitmask = saved_mask_;
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::string s;
    if (file_ == nullptr) return s;
    std::fflush(file_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

 private:
  uint32_t saved_mask_;
  FILE* saved_output_;
  FILE* file_;
};

}  // namespace qvtest
