// Pseudo-terminals for the simulators that sit on a serial line.
//
// Pty: one pseudo-terminal in raw mode. The simulator owns the master side;
// hosts open path() as their serial port. The object keeps a descriptor of
// the terminal side open itself, so a host may close and reopen the port (as
// a real serial port allows) without the device side seeing a hang-up. A
// read on the terminal side with nothing to read returns 0 bytes at once
// (no minimum count, no timer) until a host sets the line up otherwise.
// Optionally a symbolic link (e.g. a driver node name) points at the
// terminal; it is replaced in one step when the line is reopened and removed
// by the destructor. The constructor and Reopen throw std::system_error.
// Not thread-safe: one thread owns the object.
//
// PtyByteServer: serves a byte-at-a-time device on a Pty from the calling
// thread until SIGTERM or SIGINT arrives. Each received byte goes to the
// handler and whatever it returns is sent back. With a rate set, both
// directions are paced at 10 bit-times per byte, like a UART. One server per
// process (it blocks the two signals for its signalfd).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simcommon {

class Pty {
 public:
  explicit Pty(std::string link = {});
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }        // non-blocking
  const std::string& path() const { return path_; }
  const std::string& link() const { return link_; }
  // Bytes written to the master that no host has read yet.
  int Unread() const;
  // Models an unplugged and replugged device: the host sees a hang-up, the
  // new terminal may get another path and the link follows it.
  void Reopen();

 private:
  void Open();
  void Close();

  std::string link_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
};

class PtyByteServer {
 public:
  explicit PtyByteServer(Pty& pty) : pty_(pty) {}

  // Bits per second to pace at; 0 sends and receives as fast as possible.
  void SetRate(uint32_t bitsPerSecond) { rate_ = bitsPerSecond; }

  // Runs until SIGTERM or SIGINT. Returns 0, or 1 when the pty failed.
  int Run(const std::function<std::string(uint8_t)>& onByte);

  // Bytes handed to the handler and bytes it answered, over every Run.
  uint64_t BytesIn() const { return bytesIn_; }
  uint64_t BytesOut() const { return bytesOut_; }

 private:
  Pty& pty_;
  uint32_t rate_ = 0;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
};

// Parses "a,b,c" of numbers in C notation (0x.. hex, else decimal); false on
// any malformed entry.
bool ParseNumberList(const std::string& text, std::vector<uint32_t>* out);

}  // namespace simcommon
