// Runs a program to its end and collects what it wrote, for black-box tests.
//
// The child gets no standard input. It is killed (by its pid) when it runs
// past the time limit, and the result says so.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

struct RunOptions {
  // Both streams into one pipe, to see the order in which lines were written.
  bool merge_stderr = false;
  // Both streams on one pseudo-terminal (so progress bars are drawn); all
  // output lands in `out`.
  bool terminal = false;
  // Extra "NAME=value" entries, added to (or replacing in) the environment.
  std::vector<std::string> env;
  int timeout_ms = 30000;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output (with merge_stderr or terminal: both streams)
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
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A program that runs beside a test (a simulator, a server) and announces
// itself with its first line on standard output ("listening ... PORT").
// Stopped on destruction by its pid: SIGTERM, then SIGKILL after 5 s.
class Program {
 public:
  // Throws std::runtime_error when the program ends before its first line.
  explicit Program(const std::vector<std::string>& argv);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  // The number after the last ":" of the first line (a port).
  int port() const;
  // Stops it now; returns its exit code (-1 for a signal).
  int stop();

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace qvtest
