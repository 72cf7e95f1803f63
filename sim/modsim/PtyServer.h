// Pseudo-terminal front end: a simulated module on a serial line.
//
// Contract:
// - Serves the module on a pseudo-terminal (simcommon::Pty, raw mode); the
//   host opens slave_path() as a serial port, and the line stays up while no
//   host has it open.
// - With a node directory, the same line is also presented as the kernel
//   driver's node for the module's serial number: a symbolic link
//   <dir>/quorvanta.%08X to the slave. The directory is the caller's (tests
//   use a temporary one); the link is removed again by the destructor. Like
//   the driver's node, the line hands out 0 bytes at once when nothing has
//   arrived (raw mode, no minimum count, no timer).
// - A close requested on the module (or a call to replug()) models an
//   unplugged module once the host has read the last replies (at most 1 s):
//   the pseudo-terminal is closed, so the host sees a hang
//   up, and a new one is opened (the kernel may give it the same slave path);
//   the node link is moved to it and on_open is called with its path.
// - One thread owns the descriptors and drives the module's clock with
//   steady_ms(); the module must outlive the server. The constructor throws
//   std::system_error when the terminal or the link cannot be made.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/common/Pty.h"
#include "sim/modsim/FrontEnd.h"
#include "sim/modsim/SimModule.h"

namespace qvsim {

class PtyServer {
 public:
  using OnOpen = std::function<void(const std::string& slave_path)>;

  PtyServer(SimModule& module, std::string node_dir = {}, OnOpen on_open = {});
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  std::string slave_path();
  std::string node_path() const { return node_path_; }  // empty without a node directory
  void replug();
  uint32_t opens() const { return opens_; }  // pseudo-terminals opened so far
  uint64_t wakeups() const { return wakeups_; }  // loop passes, to prove it sleeps

 private:
  void open_pty();  // throws
  void run();

  SimModule& module_;
  std::string node_path_;
  OnOpen on_open_;
  Waker waker_;
  std::mutex path_mutex_;
  std::string slave_path_;
  std::unique_ptr<simcommon::Pty> pty_;
  OutputPump pump_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> replug_{false};
  std::atomic<uint32_t> opens_{0};
  uint64_t close_deadline_ = 0;
  uint64_t written_seen_ = 0;
  uint64_t last_write_ms_ = 0;
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace qvsim
