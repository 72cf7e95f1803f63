// Host side of the LPC17xx boot ROM's in-system programming protocol over a
// serial port: synchronisation, echo handling, commands with decimal return
// codes, and RAM writes and reads as uuencoded lines with a checksum after
// every 20 lines.
//
// Ownership: the object owns its stream (opened by Connect or adopted by
// Attach) and closes it in Disconnect and on destruction.
// Threads: one thread at a time; no locks. Waiting is by sleeping the caller.
// Echo: the boot ROM echoes every byte after synchronisation; `echo` mirrors
// that and changes only when SetEcho succeeds.
//
// Results (aErr): aErrNone; aErrParam for bad arguments and for a reply whose
// return code is not 0; aErrIO for an unexpected checksum reply; aErrTimeout
// when the checksum retries are spent; aErrParse when an identification reply
// is not a number; a stream's own code when the port cannot be opened, a write
// fails or nothing arrives (normally aErrNotReady); aErrConnection when no
// port is open.
//
// Polling budgets are in milliseconds of waiting: an empty read costs the
// time it took (at least 1 ms), so the limits hold whatever the stream's own
// read wait is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aStream.h"
#include "platform/aError.h"
#include "recovery/lpc/IspProtocol.h"

// Milliseconds to move n + 2 characters of 9 bits at `rate`, plus one.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate);

class NXPSerialClass {
 public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static constexpr int MAX_ERROR = 20;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  // Flash sectors (start, size, number), ended by (0xFFFFFFFF, 0, 30).
  static const isp::Sector* const NXP_LPC17XX_sectors;

  // Polling budgets (ms) of one reply line, and of a write checksum reply.
  static constexpr uint32_t LINE_BUDGET = 100;
  static constexpr uint32_t CHECKSUM_BUDGET = 2000;
  static constexpr uint32_t ECHO_BUDGET = 100;

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens `port` at the smallest table rate at least `rate` (above 230400:
  // 9600), 8 data bits, no parity, 1 stop bit. Closes a previous stream.
  aErr Connect(const char* port, uint32_t rate);
  // Takes ownership of an open stream (another transport, or a test's); the
  // rate only sizes the reply waits. aErrParam for an invalid stream.
  aErr Attach(aStream* stream, uint32_t rate);
  aErr Disconnect();

  // Autobaud handshake and crystal frequency. A boot ROM that is already in
  // command mode (a previous run synchronised it) is recognised and taken as
  // synchronised with echo on.
  aErr Sync();
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
  // Reads count bytes into buffer, which must hold count bytes.
  aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr ExecuteFrom(uint32_t address);
  aErr GetDeviceID();
  aErr GetPartNumber(int64_t& partNumber);
  aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);

  const uint32_t* DeviceID() const { return deviceID_; }
  bool Echo() const { return echo_; }
  uint32_t Baud() const { return baud_; }
  bool Connected() const { return stream_ != nullptr; }

  static uint32_t CopyLength(uint32_t n);
  static uint32_t SectorFromAddress(uint32_t address);
  static const char* GetErrorText(const char* line);
  static uint32_t sum(const uint8_t* data, size_t count);
  static char uuchar(uint32_t value);
  // `out` holds at least 62 characters; returns the bytes taken (at most 45).
  static size_t uuencode(char* out, const uint8_t* data, size_t n);
  // Decodes a zero-terminated line into at most `capacity` bytes; 0 when
  // the line claims more than that.
  static size_t uudecode(uint8_t* buffer, size_t capacity, const char* line);

  // Lower level, public for the recovery flow's diagnostics and for tests.
  aErr Send(const char* text, size_t length, bool expectEcho);
  aErr SendCommand(const char* command, uint32_t waitMs);
  aErr GetEcho(const char* expected, size_t length, size_t* matched);
  // Reads a reply of up to `expectedLength` bytes (size - 1 without an
  // expected text) after waiting for it to cross the line. Never stores more
  // than size bytes. Not terminated.
  aErr Response(uint8_t* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
  // Polls for one line; stores at most size - 1 bytes and terminates them.
  aErr GetLine(uint8_t* buffer, size_t size, size_t* count, uint32_t budget);
  size_t GetErrorIndex(size_t count) const;

 private:
  aErr CodeCommand(const char* command, const char* errorPrefix, bool logFailure);
  bool ReplyOk(const uint8_t* line, size_t count) const;
  aErr ReadNumberLine(uint64_t* value);
  aErr ResumeSynchronised();

  aStream* stream_ = nullptr;
  bool echo_ = true;
  // The ROM's echo of our last CR LF is still to come (its LF unread).
  bool echoLfPending_ = false;
  uint32_t baud_ = 0;
  uint32_t deviceID_[4] = {};
};
