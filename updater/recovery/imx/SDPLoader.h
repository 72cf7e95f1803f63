// Host side of the i.MX boot ROM's Serial Download Protocol, as far as a
// loader needs it: status query, file write, jump and 32-bit register read,
// over an exchangeable transport.
//
// Ownership: SDPLoader owns its transport (given once through setLoader) and
// deletes it on destruction. Threads: one thread at a time; no locks.
// Log lines go to package DEBUG_iMXSerial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "platform/aError.h"

// One transport to the boot ROM (USB HID or a serial port).
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport; false when it cannot.
  virtual bool init() = 0;
  // Sends one packet (report ID first); returns the bytes sent, negative on
  // failure.
  virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what arrives to `data`, returning as soon as a whole reply
  // (security-mode word and response word) is held, after at most `timeout`
  // ms (0: only what is there already); returns the count appended, negative
  // on failure.
  virtual ssize_t readData(std::vector<uint8_t>& data, unsigned timeout) = 0;
  // ORs the reply's response word (after the security-mode word) into
  // `value`; `offset` (at most 15) is added to the word's position. False
  // when the reply holds no response word.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) = 0;
  // As readData, but the reply is whole once its security-mode word is held:
  // a jump that is taken is answered with that word alone. By default the
  // same as readData.
  virtual ssize_t readModeWord(std::vector<uint8_t>& data, unsigned timeout) { return readData(data, timeout); }
};

class SDPLoader {
 public:
  // Results of writeLoader.
  enum : int {
    LOADER_OK = 0,
    LOADER_NO_ACK = 2,        // no answer to the status query
    LOADER_ABORTED = 3,       // the device sent data during the transfer, or a write failed
    LOADER_NOT_COMPLETE = 4,  // no write-complete status at the end
  };
  // getFingerprint: no usable register reply.
  static constexpr int FINGERPRINT_NO_REPLY = 7;
  static constexpr int STATUS_ATTEMPTS = 5;
  static constexpr unsigned REPLY_TIMEOUT_MS = 100;

  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership of the transport; false (ownership not taken) for null
  // or when a transport is already set.
  bool setLoader(SDPLoader_Interface* transport);
  // aErrNone; 1 (the number of aErrMemory) when no transport is set;
  // aErrIO when the transport cannot be opened.
  aErr init();
  // Writes `image` to `address` and checks the write-complete status.
  int writeLoader(std::vector<uint8_t> image, uint32_t address);
  // Sends the jump; the device's answer (up to its security-mode word, within
  // REPLY_TIMEOUT_MS) is read and dropped.
  void startLoader(uint32_t address);
  // Reads the processor's unique ID registers: 0, LOADER_NO_ACK or
  // FINGERPRINT_NO_REPLY.
  int getFingerprint(uint64_t& fingerprint);

 private:
  bool _isConnectionAlive();
  static bool _sentWhole(ssize_t written, const std::vector<uint8_t>& packet);
  static void _printBuffer(const std::vector<uint8_t>& data);

  SDPLoader_Interface* transport_ = nullptr;
};
