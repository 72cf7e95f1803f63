// Helpers for benchmarks that push bytes through a boot ROM simulator paced
// to a serial line rate: the pseudo-terminal opened raw, and a writer that
// keeps the line busy while it counts what comes back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace paced {

// The simulator's pseudo-terminal, raw; -1 when it cannot be opened.
inline int RawPort(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Writes `out` and reads until `expect` bytes came back (or 60 s passed).
// Returns the seconds taken, negative when fewer bytes came back.
inline double PushThrough(int fd, const std::string& out, size_t expect) {
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0, got = 0;
  while (got < expect && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    poll(&p, 1, 100);
    if ((p.revents & POLLOUT) && sent < out.size()) {
      const ssize_t n = write(fd, out.data() + sent, std::min<size_t>(4096, out.size() - sent));
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & POLLIN) {
      char b[4096];
      const ssize_t n = read(fd, b, sizeof b);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return got >= expect ? took : -took;
}

}  // namespace paced
