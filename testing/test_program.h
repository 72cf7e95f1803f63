// Test helper: runs the modsim program with a chosen environment, reads the
// lines it announces and ends it by its process id. Not part of the simulator
// library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/stop_process.h"
#include "testing/test_io.h"

extern char** environ;

namespace qvsim::testio {

class ModsimProcess {
 public:
  // Starts modsim with args; the environment is this process's, without the
  // variables named in `drop`. Standard error is kept for err_text().
  ModsimProcess(std::vector<std::string> args, const std::vector<std::string>& drop = {}) {
    args.insert(args.begin(), std::string(QV_BIN_DIR) + "/modsim");
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      bool keep = true;
      for (const auto& d : drop)
        if (std::strncmp(*e, d.c_str(), d.size()) == 0 && (*e)[d.size()] == '=') keep = false;
      if (keep) env.push_back(*e);
    }
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ModsimProcess() {
    stop();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  ModsimProcess(const ModsimProcess&) = delete;
  ModsimProcess& operator=(const ModsimProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Next line printed on standard output, or empty after 5 s or at its end.
  std::string line() {
    std::string s;
    for (;;) {
      Bytes b = read_n(out_, 1, 5000);
      if (b.empty() || b[0] == '\n') return s;
      s += char(b[0]);
    }
  }

  // What it wrote on standard error until it closed it (bounded wait).
  std::string err_text() {
    Bytes b = read_n(err_, 4096, 5000);
    return std::string(b.begin(), b.end());
  }

  // Exit status once it ended by itself within 5 s (-1 otherwise; it is then
  // still running and stop() ends it).
  int wait_exit() {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  // Sends SIGTERM and returns the exit status; kills it when it does not end.
  int stop() {
    if (pid_ <= 0) return -1;
    const qvtest::Ended e = qvtest::StopProcess(pid_);
    pid_ = -1;
    if (e.killed) return -1;
    return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : 128 + WTERMSIG(e.status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The port at the end of a "listening tcp ADDR:PORT" line (0 when none).
inline uint16_t announced_port(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (line.rfind("listening tcp ", 0) != 0 || colon == std::string::npos) return 0;
  return uint16_t(std::stoi(line.substr(colon + 1)));
}

}  // namespace qvsim::testio
