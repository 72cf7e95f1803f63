// Test helper: runs a simulator program that serves a pseudo-terminal, reads
// the "pty <path>" line it prints first, and ends it by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/stop_process.h"

namespace qvtest {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    const std::string first = ReadLine(5000);
    if (first.rfind("pty ", 0) == 0) path_ = first.substr(4);
  }
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& Path() const { return path_; }

  // Next line the simulator printed, without its LF; empty on timeout or end.
  std::string ReadLine(int timeoutMs) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, timeoutMs) <= 0) return {};
      char b[4096];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return {};
      buffer_.append(b, static_cast<size_t>(n));
    }
  }

  // Ends the simulator (SIGTERM; SIGKILL when it has not ended after 5 s)
  // and collects what it still printed. Returns its exit status, -1 when it
  // did not exit normally.
  int Stop() {
    if (pid_ <= 0) return -1;
    const int status = StopProcess(pid_).status;
    pid_ = -1;
    char b[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, b, sizeof b)) > 0) buffer_.append(b, static_cast<size_t>(n));
    if (out_ >= 0) close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Rest() const { return buffer_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string path_;
  std::string buffer_;
};

// A temporary directory removed with its contents.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qvrecovery.XXXXXX";
    if (mkdtemp(t) != nullptr) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string BinPath(const char* name) { return std::string(QV_BIN_DIR) + "/" + name; }

}  // namespace qvtest
