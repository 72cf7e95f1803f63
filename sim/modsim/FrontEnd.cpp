/*
 * Connects a simulated module to non-blocking descriptors driven by one poll loop. pump_in
 * advances the module's clock and feeds it what a descriptor reads. OutputPump::flush pulls
 * transmitted bytes into its buffer, writes what the descriptor takes, and keeps the rest for the
 * next writable event. poll_timeout turns the module's next due time into a poll wait, and Waker's
 * eventfd interrupts that wait.
 */
#include "sim/modsim/FrontEnd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace qvsim {

void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw_errno("eventfd");
}

Waker::~Waker() { close(fd_); }

void Waker::wake() {
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

// Reading resets the eventfd counter to zero, so poll stops reporting it readable until the next
// wake.
void Waker::drain() {
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
}

bool OutputPump::flush(SimModule& m, int fd) {
  uint8_t chunk[4096];
  for (;;) {
    // Tops up only while under 4096 bytes, and asks for at most the room left: with 1000 bytes
    // pending it takes up to 3096.
    if (buf_.size() < sizeof chunk) {
      size_t n = m.transmit(chunk, sizeof chunk - buf_.size());
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
    if (buf_.empty()) return true;
    ssize_t w = write(fd, buf_.data(), buf_.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    written_ += uint64_t(w);
    buf_.erase(buf_.begin(), buf_.begin() + w);
    if (!buf_.empty()) return true;  // descriptor full; wait for POLLOUT
  }
}

int poll_timeout(SimModule& m) {
  const uint64_t due = m.next_due();
  if (due == std::numeric_limits<uint64_t>::max()) return -1;
  const uint64_t now = steady_ms();
  if (due <= now) return 0;
  // Capped at one minute. A due time of 1050 at 1000 gives 50, and a due time already passed gives
  // 0 above.
  return int(std::min<uint64_t>(due - now, 60000));
}

bool pump_in(SimModule& m, int fd) {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // The clock moves before the bytes go in, so any reply delay counts from the time they were
      // read.
      m.tick(steady_ms());
      m.receive(buf, size_t(n));
      // A short read means the descriptor is empty for now; a full one may leave more, so read
      // again.
      if (size_t(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace qvsim
