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
//   module ends the current connection after its queued output went out,
//   the way `Ending` says:
//     Close   an orderly close (end of file at the host);
//     Reset   a reset (the host's next read fails with a reset);
//     Silent  as a network stack that restarts: the connection is forgotten
//             without a word; bytes the host sends while the module restarts
//             are swallowed, and the first bytes it sends once the module
//             hears again draw a reset.
// - While the module restarts (SimModule::offline_until) nothing listens:
//   a host that connects is refused until the module is back.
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
  enum class Ending { Close, Reset, Silent };

  TcpServer(SimModule& module, uint16_t port, in_addr_t address = htonl(INADDR_LOOPBACK),
            Ending ending = Ending::Close);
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
  void end_session();
  void listen_again();
  void forget(int fd);

  // A socket bound to address_:port_ and listening, or -1.
  int open_listener() const;

  SimModule& module_;
  Waker waker_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int forgotten_fd_ = -1;  // a connection the module forgot (Ending::Silent)
  uint16_t port_ = 0;
  in_addr_t address_;
  Ending ending_;
  OutputPump pump_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> sessions_{0};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace qvsim
