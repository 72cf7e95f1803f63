// Runs a program to its end and collects what it wrote, for black-box tests.
//
// The child gets no standard input. It is killed (by its pid) when it runs
// past the time limit, and the result says so.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

struct RunOptions {
  // Both streams into one pipe, to see the order in which lines were written.
  bool merge_stderr = false;
  // Extra "NAME=value" entries, added to (or replacing in) the environment.
  std::vector<std::string> env;
  int timeout_ms = 30000;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output (with merge_stderr: both streams)
  std::string err;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of a program built by this project.
std::string program(const char* name);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qvtest
