// A program under bin/ running beside a library test (a responder, a
// simulator): ready once a line of its output holds a marker; ended by its
// pid when the object goes (SIGTERM, then SIGKILL when it has not ended
// within 5 s, so that a lost signal can never hang the test).
//
// Header-only: the library test programs include it without linking the
// black-box support code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/stop_process.h"

extern char** environ;

namespace qvtest {

class ChildProgram {
 public:
  // Waits up to 5 s between lines for `marker`.
  ChildProgram(const char* name, std::vector<std::string> args, const std::string& marker) {
    std::string path = std::string(QV_BIN_DIR) + "/" + name;
    std::vector<char*> argv{path.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char chunk[256];
    while (pid_ > 0 && output_.find(marker) == std::string::npos && poll(&p, 1, 5000) == 1) {
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      output_.append(chunk, static_cast<size_t>(n));
    }
    ready_ = output_.find(marker) != std::string::npos;
    close(out[0]);
  }
  ~ChildProgram() { stop(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool ready() const { return ready_; }
  // What it printed up to its marker (or until it stopped printing).
  const std::string& output() const { return output_; }

  void stop() {
    if (pid_ > 0) StopProcess(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string output_;
};

}  // namespace qvtest
