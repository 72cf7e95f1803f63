// Child processes for tests and benchmarks: the one launcher every test
// program uses to start a program (or a function in a forked copy of
// itself), read what it prints, and end it by its process id.
//
// Ending: stop() sends SIGTERM and waits up to 5 s, then SIGKILL, so that a
// lost signal can never hang a test. A Process is stopped on destruction.
// Nothing here is thread-safe; one thread owns a Process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/stop_process.h"

namespace qvtest {

// Where one of the child's output streams goes.
struct Sink {
  enum Kind { kPipe, kInherit, kNull, kFile, kMerge };
  Kind kind = kPipe;
  std::string path;  // kFile: created or truncated, mode 0600

  static Sink Pipe() { return {kPipe, {}}; }
  static Sink Inherit() { return {kInherit, {}}; }
  static Sink Null() { return {kNull, {}}; }
  static Sink File(std::string p) { return {kFile, std::move(p)}; }
  // Standard error only: into the same place as standard output.
  static Sink Merge() { return {kMerge, {}}; }
};

struct LaunchOptions {
  Sink out = Sink::Pipe();
  Sink err = Sink::Inherit();
  // Both streams on one pseudo-terminal (raw mode, so no "\n" -> "\r\n"),
  // read through the output side; `out` and `err` are then ignored.
  bool terminal = false;
  // Standard input from /dev/null (otherwise inherited).
  bool null_input = true;
  // "NAME=value" entries added to (or replacing in) this process's environment.
  std::vector<std::string> env;
  // Names removed from the environment.
  std::vector<std::string> env_drop;
};

class Process {
 public:
  // Starts argv[0] (a path) with argv. Throws std::runtime_error when no
  // process could be made; a program that cannot be executed exits 127.
  explicit Process(const std::vector<std::string>& argv, const LaunchOptions& options = {});
  // Runs `body` in a forked copy of this process; its return value is the
  // child's exit code.
  explicit Process(const std::function<int()>& body, const LaunchOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Next line on the output side without its LF; empty on timeout or at
  // the end of the output.
  std::string read_line(int timeout_ms = 5000);
  // Reads the output side until `marker` was seen (true) or nothing more
  // came for `timeout_ms`. Everything read is in output().
  bool read_until(const std::string& marker, int timeout_ms = 5000);
  // Reads standard output and standard error (those that are pipes) to
  // their ends, for at most `timeout_ms` in total; false on timeout.
  bool read_to_end(int timeout_ms);
  // Output read but not yet returned by read_line (read_until and
  // read_to_end keep all of it here).
  const std::string& output() const { return out_buf_; }
  const std::string& error_output() const { return err_buf_; }

  // Waits up to `timeout_ms` for the child to end by itself; false when it
  // still runs (stop() then ends it). timeout_ms < 0 waits for ever.
  bool wait(int timeout_ms = -1);
  // Ends it (signal, then SIGKILL after 5 s) unless it has ended, and reads
  // what it left in its pipes. Safe to call again.
  const Ended& stop(int sig = SIGTERM);
  // Only valid once wait() returned true or stop() was called.
  const Ended& ended() const { return ended_; }

 private:
  void start(const std::vector<std::string>* argv, const std::function<int()>* body, const LaunchOptions& options);
  bool fill(int fd, std::string& into, int timeout_ms);
  void drain();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  Ended ended_;
};

struct RunOptions {
  // Both streams into one pipe, to see the order in which lines were written.
  bool merge_stderr = false;
  // Both streams on one pseudo-terminal (so progress bars are drawn); all
  // output lands in `out`.
  bool terminal = false;
  std::vector<std::string> env;
  int timeout_ms = 30000;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output (with merge_stderr or terminal: both streams)
  std::string err;
};

// Runs a program to its end (killed when it runs past the time limit) and
// collects what it wrote.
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
// itself with its first line on standard output ("listening ... PORT" or
// "pty PATH").
class Program : public Process {
 public:
  // Throws std::runtime_error when the program prints no first line within
  // 10 s.
  explicit Program(const std::vector<std::string>& argv, const LaunchOptions& options = {});

  const std::string& first_line() const { return first_line_; }
  // The number after the last ":" of the first line (a port).
  int port() const;
  // The path of a "pty PATH" first line; empty for any other.
  std::string pty_path() const;

 private:
  std::string first_line_;
};

// A program under bin/ that prints `marker` once it is ready.
class ReadyProgram : public Process {
 public:
  // Waits up to 5 s between reads for `marker`; ready() tells whether it came.
  ReadyProgram(const char* name, const std::vector<std::string>& args, const std::string& marker);
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// The discovery responder (bin/discoveryresponder), answering as its
// arguments say.
class DiscoveryResponder : public ReadyProgram {
 public:
  explicit DiscoveryResponder(const std::vector<std::string>& args)
      : ReadyProgram("discoveryresponder", args, "ready\n") {}
};

}  // namespace qvtest
