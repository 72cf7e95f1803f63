/*
 * Exposes a SimModule to one TCP client at a time through a single thread. The thread polls a wake
 * descriptor, the listener, one parked old connection and the client. Each pass ticks the module,
 * feeds client bytes in and flushes module output through pump_. When the module asks, the thread
 * ends the session by a normal close, a reset, or silently parking the socket. While the module is
 * offline (restarting) the listener is closed, and it is reopened afterwards. The constructor
 * registers the module's notify callback before starting the thread, and the destructor removes it
 * before joining.
 */
#include "sim/modsim/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qvsim {

// SO_REUSEADDR lets a reopened listener bind the same port again. errno is kept across the close
// so the caller can report it.
int TcpServer::open_listener() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = address_;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4) < 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

TcpServer::TcpServer(SimModule& module, uint16_t port, in_addr_t address, Ending ending)
    : module_(module), port_(port), address_(address), ending_(ending) {
  listen_fd_ = open_listener();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    const int e = errno;
    if (listen_fd_ >= 0) close(listen_fd_);
    errno = e;
    throw_errno("listen on the TCP address");
  }
  // Asking the socket gives the real port when port 0 let the system choose one.
  port_ = ntohs(a.sin_port);
  module_.set_notify([this] { waker_.wake(); });
  thread_ = std::thread([this] { run(); });
}

// Notify is removed first so the module stops waking a server that is being torn down. The
// descriptors are closed only after the thread that uses them has joined.
TcpServer::~TcpServer() {
  module_.set_notify({});
  stop_ = true;
  waker_.wake();
  thread_.join();
  if (client_fd_ >= 0) close(client_fd_);
  if (forgotten_fd_ >= 0) close(forgotten_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

namespace {

void close_with_reset(int fd) {
  // Linger on with a zero timeout makes close send a reset instead of a normal end.
  const linger lin{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  close(fd);
}

}  // namespace

void TcpServer::forget(int fd) {
  // Only one parked connection is kept, and an older one is reset.
  if (forgotten_fd_ >= 0) close_with_reset(forgotten_fd_);
  forgotten_fd_ = fd;
}

void TcpServer::end_session() {
  // A restarting module stops listening before its connection ends, so a
  // host that reconnects on the end is refused until the module is back.
  listen_again();
  switch (ending_) {
    case Ending::Close:
      drop_client();
      return;
    case Ending::Reset: {
      const linger lin{1, 0};
      setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
      drop_client();
      return;
    }
    // Silent leaves the socket open and parked, so the host sees neither an end nor a reset.
    case Ending::Silent:
      forget(client_fd_);
      client_fd_ = -1;
      connected_ = false;
      pump_.clear();
      module_.reset_session();
      return;
  }
}

void TcpServer::listen_again() {
  const bool restarting = steady_ms() < module_.offline_until();
  if (restarting && listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  } else if (!restarting && listen_fd_ < 0) {
    listen_fd_ = open_listener();  // on failure: the next pass tries again
  }
}

void TcpServer::drop_client() {
  close(client_fd_);
  client_fd_ = -1;
  connected_ = false;
  pump_.clear();
  module_.reset_session();
}

void TcpServer::run() {
  while (!stop_) {
    listen_again();
    // poll ignores negative descriptors, so an absent listener or parked connection costs nothing.
    // POLLOUT is requested only while output is pending; otherwise poll would return at once.
    pollfd fds[4] = {{waker_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}, {forgotten_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
    nfds_t n = 3;
    if (client_fd_ >= 0) {
      fds[3].events = POLLIN | (pump_.pending() ? POLLOUT : 0);
      n = 4;
    }
    // While restarting, wake when the module hears again (to listen again)
    // or, without a listener, often enough to retry making one.
    int timeout = poll_timeout(module_);
    const uint64_t now = steady_ms(), back = module_.offline_until();
    if (back > now || listen_fd_ < 0) {
      const int wait = back > now ? int(std::min<uint64_t>(back - now, 50)) : 50;
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    // EINTR just runs the loop again, and any other poll failure ends the thread.
    if (poll(fds, n, timeout) < 0 && errno != EINTR) break;
    ++wakeups_;
    if (fds[0].revents) waker_.drain();
    if (stop_) break;
    module_.tick(steady_ms());
    if (fds[2].revents) {
      // The forgotten connection: swallowed while the module restarts, reset
      // by the first bytes after it.
      uint8_t sink[4096];
      const ssize_t got = read(forgotten_fd_, sink, sizeof sink);
      if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
        close(forgotten_fd_);
        forgotten_fd_ = -1;
      } else if (got > 0 && steady_ms() >= module_.offline_until()) {
        close_with_reset(forgotten_fd_);
        forgotten_fd_ = -1;
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        // A new connection replaces the current client.
        if (client_fd_ >= 0) drop_client();
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_fd_ = c;
        ++sessions_;
        connected_ = true;
        module_.reset_session();
      }
    }
    if (client_fd_ < 0) {
      // Nobody to hear it: whatever the module says is lost.
      uint8_t sink[256];
      while (module_.transmit(sink, sizeof sink) > 0) {
      }
      if (module_.close_requested()) module_.reset_session();
      continue;
    }
    if ((fds[3].revents & (POLLIN | POLLHUP | POLLERR)) && !pump_in(module_, client_fd_)) {
      drop_client();
      continue;
    }
    if (!pump_.flush(module_, client_fd_)) {
      drop_client();
      continue;
    }
    // The session ends only once pump_ and the module have nothing left to send, so the last reply
    // reaches the host.
    if (module_.close_requested() && !pump_.pending() && !module_.output_queued()) end_session();
  }
}

}  // namespace qvsim
