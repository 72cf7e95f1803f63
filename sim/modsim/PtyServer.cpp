/*
 * Serves a SimModule over a pseudo-terminal from one background thread. The constructor opens the
 * terminal, starts a fresh module session, routes the module's notify hook to the waker and then
 * starts run(). Each loop pass polls the waker and the master descriptor, ticks the module with
 * steady_ms(), feeds received bytes in with pump_in and flushes queued output through pump_. A
 * module close request or replug() reopens the terminal and resets the session; a module close
 * first waits up to 1 s for the host to read the last replies. slave_path_ is shared under
 * path_mutex_, and stop_ and replug_ are atomics that other threads set before waking the loop.
 */
#include "sim/modsim/PtyServer.h"

#include <poll.h>

#include <cstdio>

namespace qvsim {

namespace {
// Quiet time after the last write to the master before a requested close may go ahead; it is
// compared with last_write_ms_.
constexpr uint64_t kSettleMs = 50;
}

PtyServer::PtyServer(SimModule& module, std::string node_dir, OnOpen on_open)
    : module_(module), on_open_(std::move(on_open)) {
  if (!node_dir.empty()) {
    char name[32];
    // %08X zero-pads the serial to eight upper-case hex digits, so serial 0xABCD gives
    // quorvanta.0000ABCD.
    std::snprintf(name, sizeof name, "quorvanta.%08X", unsigned(module_.config().serial));
    node_path_ = node_dir + "/" + name;
  }
  // The terminal is opened before the thread starts, so run() always finds pty_ set; a failure
  // here throws out of the constructor before any thread exists.
  open_pty();
  module_.reset_session();
  module_.set_notify([this] { waker_.wake(); });
  thread_ = std::thread([this] { run(); });
}

PtyServer::~PtyServer() {
  // The hook is cleared first: set_notify holds the module's notify lock, so once it returns no
  // running hook call can still touch waker_.
  module_.set_notify({});
  stop_ = true;
  waker_.wake();
  thread_.join();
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
  if (pty_) {
    pty_->Reopen();
  } else {
    pty_ = std::make_unique<simcommon::Pty>(node_path_);
  }
  {
    std::lock_guard lk(path_mutex_);
    slave_path_ = pty_->path();
  }
  ++opens_;
  if (on_open_) on_open_(pty_->path());
}

void PtyServer::run() {
  while (!stop_) {
    // replug() forces a close at once; a module close waits until the pump holds no pending bytes
    // and the module has nothing queued.
    bool want_close = replug_ || (module_.close_requested() && !pump_.pending() &&
                                  !module_.output_queued());
    int timeout = poll_timeout(module_);
    // A changed write counter means bytes went to the master since the last pass, which restarts
    // the settle period.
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
      const bool drained = pty_->Unread() == 0 && now >= last_write_ms_ + kSettleMs;
      if (!drained && now < close_deadline_) {
        want_close = false;
        timeout = 10;
      }
    }
    if (want_close) {
      close_deadline_ = 0;
      replug_ = false;
      pump_.clear();
      try {
        open_pty();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "modsim: %s\n", e.what());
        // If the terminal cannot be reopened, the thread ends and the module is no longer served.
        return;
      }
      module_.reset_session();
    }
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0},
                     {pty_->master(), short(POLLIN | (pump_.pending() ? POLLOUT : 0)), 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    ++wakeups_;
    if (fds[0].revents) waker_.drain();
    // Checked after the poll so the destructor's wake ends the loop without another tick or read.
    if (stop_) break;
    module_.tick(steady_ms());
    if (fds[1].revents & POLLIN) pump_in(module_, pty_->master());
    pump_.flush(module_, pty_->master());
  }
}

}  // namespace qvsim
