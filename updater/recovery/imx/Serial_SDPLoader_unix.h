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
  // Pause after the port is configured, before anything is sent. It gives
  // the boot ROM a quiet line in which to drop a partial command (stray bytes
  // of an earlier probe on the same port, line noise of the set-up). The ROM
  // sends nothing that would mark its end, so the pause is kept whole.
  static constexpr unsigned SETTLE_MS = 1000;

  explicit Serial_SDPLoader(const char* portPath);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  // Opens and configures the port; false when it cannot be opened or is not
  // a terminal.
  bool init() override;
  // Sends the packet without its first byte; returns the bytes sent, or -1
  // when the port fails or takes nothing for WRITE_STALL_LIMIT_MS. Input
  // still pending when a command packet (report ID 1) goes out belongs to
  // earlier commands and is discarded first, so that a late answer is never
  // taken for the next one.
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  // Appends every byte available; with a `timeout`, waits for bytes until 8
  // are appended (mode word and response word) or `timeout` ms have passed
  // since the bytes written so far crossed the line at 115200 baud.
  ssize_t readData(std::vector<uint8_t>& data, unsigned timeout) override;
  // As readData, whole at 4 bytes (the mode word).
  ssize_t readModeWord(std::vector<uint8_t>& data, unsigned timeout) override;
  // The word at bytes 4..7 + offset of a reply of at least (offset + 2) * 4.
  bool getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) override;

  // For tests: shorten the settling time.
  void setSettleMs(unsigned ms);

 private:
  ssize_t _read(std::vector<uint8_t>& data, unsigned timeout, size_t whole);

  std::unique_ptr<PrivateSerial_SDPLoader> p_;
};
