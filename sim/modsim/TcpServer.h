// TCP front end: a simulated module reachable on 127.0.0.1 (or the address
// given).
//
// Contract:
// - Listens on one IPv4 address, 127.0.0.1 unless another is given (network
//   byte order; the caller answers for it being a safe one, see Discovery.h),
//   port 0 picking a free port, and serves one host
//   at a time; each accepted connection is a new session of the module
//   (SimModule::reset_session). A newer connection replaces an older one, as
//   a module serves the host that reached it last.
// - Runs one thread that owns the sockets and drives the module's clock with
//   steady_ms(); the module must outlive the server. A close requested on the
//   module ends the current connection after its queued output went out.
// - The constructor throws std::system_error when the socket cannot be set
//   up; the destructor stops the thread and closes every socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "sim/modsim/FrontEnd.h"
#include "sim/modsim/SimModule.h"

namespace qvsim {

class TcpServer {
 public:
  TcpServer(SimModule& module, uint16_t port, in_addr_t address = htonl(INADDR_LOOPBACK));
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const { return port_; }
  uint32_t sessions() const { return sessions_; }  // connections accepted so far
  bool connected() const { return connected_; }
  uint64_t wakeups() const { return wakeups_; }  // loop passes, to prove it sleeps

 private:
  void run();
  void drop_client();

  SimModule& module_;
  Waker waker_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  OutputPump pump_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> sessions_{0};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace qvsim
