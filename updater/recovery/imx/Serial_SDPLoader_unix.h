// SDP transport over a serial port (115200 baud, 8N1, raw).
//
// Owns the open port from init() until destruction, which discards both
// queues and closes it. Keeps its own copy of the path. One thread at a time.
// The serial line carries the bare 16-byte command or the image bytes: the
// report ID of a packet is not sent.
#pragma once

#include <memory>

#include "recovery/imx/SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // Longest a write waits for the port to take more bytes before it gives
  // up (an unplugged adapter must end in an error, not a hang).
  static constexpr unsigned WRITE_STALL_LIMIT_MS = 2000;
  // Settling time after the port is configured.
  static constexpr unsigned SETTLE_MS = 1000;

  explicit Serial_SDPLoader(const char* portPath);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  // Opens and configures the port; false when it cannot be opened or is not
  // a terminal.
  bool init() override;
  // Sends the packet without its first byte; returns the bytes sent, or -1
  // when the port fails or takes nothing for WRITE_STALL_LIMIT_MS.
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  // Sleeps `timeout` ms after the bytes written so far have crossed the line
  // at 115200 baud, then appends every byte available.
  ssize_t readData(std::vector<uint8_t>& data, unsigned timeout) override;
  // The word at bytes 4..7 + offset of a reply of at least (offset + 2) * 4.
  bool getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) override;

  // For tests: shorten the settling time.
  void setSettleMs(unsigned ms);

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> p_;
};
