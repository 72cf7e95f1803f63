// Pieces shared by the simulator's transports: a wake-up descriptor, the
// pump that moves a module's output onto a non-blocking descriptor, and the
// poll timeout that keeps the module's clock moving without spinning.
//
// Contract: every function here is for the one loop thread that owns the
// descriptors; only Waker::wake may be called from other threads.
#pragma once

#include <cstdint>
#include <string>

#include "sim/modsim/SimModule.h"

namespace qvsim {

// An eventfd that other threads poke to wake a poll loop.
class Waker {
 public:
  Waker();  // throws std::system_error
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void wake();
  void drain();

 private:
  int fd_;
};

// Output waiting for a descriptor that could not take it all at once.
class OutputPump {
 public:
  // Takes what the module has ready and writes as much as fd accepts.
  // Returns false when the descriptor failed (peer gone).
  bool flush(SimModule& m, int fd);
  bool pending() const { return !buf_.empty(); }
  uint64_t written() const { return written_; }  // bytes written so far
  void clear() { buf_.clear(); }

 private:
  Bytes buf_;
  uint64_t written_ = 0;
};

// Poll timeout until the module's next heartbeat or delayed reply (-1: none).
int poll_timeout(SimModule& m);

// Moves the module's clock to the steady clock and feeds bytes read from fd.
// Returns false on end of file or a read error other than "try again".
bool pump_in(SimModule& m, int fd);

// Throws std::system_error with errno for a failed call named by what.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace qvsim
