#include "sim/modsim/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvsim {

TcpServer::TcpServer(SimModule& module, uint16_t port, in_addr_t address) : module_(module) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listen_fd_, 4) < 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    int e = errno;
    close(listen_fd_);
    errno = e;
    throw_errno("listen on the TCP address");
  }
  port_ = ntohs(a.sin_port);
  module_.set_notify([this] { waker_.wake(); });
  thread_ = std::thread([this] { run(); });
}

TcpServer::~TcpServer() {
  module_.set_notify({});
  stop_ = true;
  waker_.wake();
  thread_.join();
  if (client_fd_ >= 0) close(client_fd_);
  close(listen_fd_);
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
    pollfd fds[3] = {{waker_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
    nfds_t n = 2;
    if (client_fd_ >= 0) {
      fds[2].events = POLLIN | (pump_.pending() ? POLLOUT : 0);
      n = 3;
    }
    if (poll(fds, n, poll_timeout(module_)) < 0 && errno != EINTR) break;
    ++wakeups_;
    if (fds[0].revents) waker_.drain();
    if (stop_) break;
    module_.tick(steady_ms());
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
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
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !pump_in(module_, client_fd_)) {
      drop_client();
      continue;
    }
    if (!pump_.flush(module_, client_fd_)) {
      drop_client();
      continue;
    }
    if (module_.close_requested() && !pump_.pending() && !module_.output_queued()) drop_client();
  }
}

}  // namespace qvsim
