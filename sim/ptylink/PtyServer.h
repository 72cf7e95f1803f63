// Serves a simulated device on a pseudo-terminal.
//
// Open() makes the pty, puts it in raw mode and keeps a descriptor of the
// terminal side open itself, so a client may close and reopen the port (as a
// real serial port allows) without the device side seeing a hang-up. Run()
// moves bytes until SIGTERM or SIGINT arrives: each received byte goes to the
// handler, whatever the handler returns is sent back. With a rate set, both
// directions are paced at 10 bit-times per byte, like a UART, so timings
// resemble a real line. Single-threaded; one server per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ptylink {

class PtyServer {
 public:
  PtyServer() = default;
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // False (with a reason) when the pty cannot be made.
  bool Open(std::string* error);
  const std::string& Path() const { return path_; }

  // Bits per second to pace at; 0 sends and receives as fast as possible.
  void SetRate(uint32_t bitsPerSecond) { rate_ = bitsPerSecond; }

  // Runs until SIGTERM or SIGINT. Returns 0, or 1 when the pty failed.
  int Run(const std::function<std::string(uint8_t)>& onByte);

  // Bytes handed to the handler and bytes it answered, over every Run.
  uint64_t BytesIn() const { return bytesIn_; }
  uint64_t BytesOut() const { return bytesOut_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  uint32_t rate_ = 0;
  std::string path_;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
};

// Parses "a,b,c" of numbers in C notation (0x.. hex, else decimal); false on
// any malformed entry.
bool ParseNumberList(const std::string& text, std::vector<uint32_t>* out);

}  // namespace ptylink
