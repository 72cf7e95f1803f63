// A pseudo-terminal pair: code under test opens the terminal side by path()
// as it would a serial port, the test plays the device on the controlling
// side (master()). The terminal side is also kept open here so that its
// settings persist between the opens of the code under test and can be
// inspected with settings(). Both ends close on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qvtest {

class PtyPair {
 public:
  // `raw`: the terminal side passes bytes unchanged from the start.
  explicit PtyPair(bool raw = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    if (!path_.empty()) keep_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (raw && keep_ >= 0 && tcgetattr(keep_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(keep_, TCSANOW, &t);
    }
  }
  ~PtyPair() {
    close_terminal();
    close_master();
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // False when the system gave no pseudo-terminal.
  bool ok() const { return keep_ >= 0; }
  const char* path() const { return path_.c_str(); }
  int master() const { return master_; }
  termios settings() const {
    termios t{};
    tcgetattr(keep_, &t);
    return t;
  }
  // Closes the terminal side kept open here.
  void close_terminal() {
    if (keep_ >= 0) close(keep_);
    keep_ = -1;
  }
  // Hangs up the device side.
  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Up to n bytes the code under test wrote, within timeout_ms.
  std::string receive(size_t n, int timeout_ms = 2000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buf[64];
      const ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
};

}  // namespace qvtest
