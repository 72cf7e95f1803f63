#include "sim/modsim/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace qvsim {

namespace {
constexpr uint64_t kSettleMs = 50;
}

PtyServer::PtyServer(SimModule& module, std::string node_dir, OnOpen on_open)
    : module_(module), on_open_(std::move(on_open)) {
  if (!node_dir.empty()) {
    char name[32];
    std::snprintf(name, sizeof name, "quorvanta.%08X", unsigned(module_.config().serial));
    node_path_ = node_dir + "/" + name;
  }
  open_pty();
  module_.reset_session();
  module_.set_notify([this] { waker_.wake(); });
  thread_ = std::thread([this] { run(); });
}

PtyServer::~PtyServer() {
  module_.set_notify({});
  stop_ = true;
  waker_.wake();
  thread_.join();
  close_pty();
  if (!node_path_.empty()) unlink(node_path_.c_str());
}

std::string PtyServer::slave_path() {
  std::lock_guard lk(path_mutex_);
  return slave_path_;
}

void PtyServer::replug() {
  replug_ = true;
  waker_.wake();
}

void PtyServer::open_pty() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) throw_errno("posix_openpt");
  char name[128];
  if (grantpt(m) < 0 || unlockpt(m) < 0 || ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    close(m);
    errno = e;
    throw_errno("pseudo-terminal set-up");
  }
  // Terminal settings of a pair are shared; raw mode here keeps the line
  // from echoing or translating bytes before any host has set it up. A read
  // with nothing to read returns 0 bytes at once, as the kernel driver's node
  // does, for hosts that open the node without setting the line up.
  termios t{};
  if (tcgetattr(m, &t) == 0) {
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(m, TCSANOW, &t);
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    close(m);
    errno = e;
    throw_errno(std::string("open ") + name);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  if (!node_path_.empty()) {
    // Replace the link in one step so that a host never sees it missing.
    const std::string tmp = node_path_ + ".new";
    unlink(tmp.c_str());
    if (symlink(name, tmp.c_str()) < 0 || rename(tmp.c_str(), node_path_.c_str()) < 0) {
      int e = errno;
      unlink(tmp.c_str());
      close(s);
      close(m);
      errno = e;
      throw_errno("node link " + node_path_);
    }
  }
  master_fd_ = m;
  slave_fd_ = s;
  {
    std::lock_guard lk(path_mutex_);
    slave_path_ = name;
  }
  ++opens_;
  if (on_open_) on_open_(name);
}

void PtyServer::close_pty() {
  if (master_fd_ >= 0) close(master_fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  master_fd_ = slave_fd_ = -1;
  pump_.clear();
}

void PtyServer::run() {
  while (!stop_) {
    bool want_close = replug_ || (module_.close_requested() && !pump_.pending() &&
                                  !module_.output_queued());
    int timeout = poll_timeout(module_);
    if (pump_.written() != written_seen_) {
      written_seen_ = pump_.written();
      last_write_ms_ = steady_ms();
    }
    if (want_close && !replug_) {
      // A hang-up discards what the host has not read yet, and bytes written
      // to the master reach the slave's queue a little later: wait until the
      // line has been quiet for a moment and the host has read everything
      // (at most 1 s).
      const uint64_t now = steady_ms();
      if (!close_deadline_) close_deadline_ = now + 1000;
      int unread = 0;
      const bool drained = ioctl(slave_fd_, TIOCINQ, &unread) == 0 && unread == 0 &&
                           now >= last_write_ms_ + kSettleMs;
      if (!drained && now < close_deadline_) {
        want_close = false;
        timeout = 10;
      }
    }
    if (want_close) {
      close_deadline_ = 0;
      replug_ = false;
      close_pty();
      try {
        open_pty();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "modsim: %s\n", e.what());
        return;
      }
      module_.reset_session();
    }
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0},
                     {master_fd_, short(POLLIN | (pump_.pending() ? POLLOUT : 0)), 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    ++wakeups_;
    if (fds[0].revents) waker_.drain();
    if (stop_) break;
    module_.tick(steady_ms());
    if (fds[1].revents & POLLIN) pump_in(module_, master_fd_);
    pump_.flush(module_, master_fd_);
  }
}

}  // namespace qvsim
