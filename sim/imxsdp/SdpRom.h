// Model of an i.MX boot ROM in Serial Download Protocol mode.
//
// The ROM works on whole 16-byte commands and the data bytes that follow
// WRITE_FILE and DCD_WRITE, against a sparse 32-bit memory (unwritten bytes
// read 0; the unique-ID registers hold the configured fingerprint). Every
// answer is the security-mode word followed, where the command has one, by a
// status word or the bytes read. Status words go out least significant byte
// first, memory contents in address order. Commands: READ_REGISTER,
// WRITE_REGISTER, WRITE_FILE, ERROR_STATUS, DCD_WRITE (the configuration
// data is executed), JUMP_ADDRESS (to an image written before; an image
// vector table there has its DCD executed unless SKIP_DCD_HEADER came first),
// SKIP_DCD_HEADER.
//
// Two framings sit on top: SerialSdp (a byte stream: the association key,
// bare commands, raw data, answers as bytes) and HidSdp (reports: 1 command,
// 2 data, 3 security mode, 4 response of 64 bytes each).
//
// No I/O, no clock of its own, no threads; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imxsim {

struct Faults {
  int ignoreStatus = 0;      // the next N status queries get no answer
  bool failComplete = false; // a finished write reports an error, not the complete word
  bool chatter = false;      // a stray answer after the first image chunk
  bool silent = false;       // answer nothing at all
};

struct Config {
  uint32_t hab = 0x56787856;  // open (development) part
  uint32_t fingerprintLow = 0x0A1B2C3D;
  uint32_t fingerprintHigh = 0x4E5F6071;
  Faults faults;
};

// One answer of the ROM: the security-mode word, then optionally response
// bytes (a status word, or memory contents).
struct Answer {
  uint32_t hab;
  std::vector<uint8_t> response;
};

class SdpRom {
 public:
  explicit SdpRom(const Config& config = {});

  // A 16-byte command; anything else is ignored, as are unknown types.
  void Command(const uint8_t* bytes, size_t size);
  // Data bytes of a WRITE_FILE or DCD_WRITE in progress; bytes outside one
  // are dropped.
  void Data(const uint8_t* bytes, size_t size);
  // Bytes still expected by the transfer in progress (0 when none).
  uint32_t DataExpected() const { return dataLeft_; }

  std::vector<Answer> TakeAnswers();
  // Diagnostic events ("write 0x20000000 2500", "dcd 3 writes",
  // "jump 0x20000400"), oldest first.
  std::vector<std::string> TakeEvents();

  Faults& faults() { return config_.faults; }
  std::optional<uint32_t> JumpedTo() const { return jumped_; }
  // Images written with WRITE_FILE, by load address.
  const std::map<uint32_t, std::vector<uint8_t>>& Images() const { return images_; }
  int StatusQueries() const { return statusQueries_; }
  // Memory as the ROM sees it.
  uint8_t Peek(uint32_t address) const;
  uint32_t Peek32(uint32_t address) const;

 private:
  enum class Transfer { None, File, Dcd };
  struct Decoded {
    uint16_t type;
    uint32_t address;
    uint8_t format;
    uint32_t count;
    uint32_t data;
  };

  void Answer32(uint32_t word);
  void AnswerBytes(std::vector<uint8_t> bytes);
  void Poke(uint32_t address, uint8_t value);
  void Poke32(uint32_t address, uint32_t value);
  void ReadRegister(const Decoded& c);
  void WriteRegister(const Decoded& c);
  void ErrorStatus();
  void StartTransfer(Transfer kind, const Decoded& c);
  void FinishFile();
  void FinishDcd();
  void Jump(uint32_t address);
  // Runs a DCD; false when it is malformed or a check fails.
  bool RunDcd(const std::vector<uint8_t>& dcd);
  bool InImage(uint32_t address) const;

  Config config_;
  std::map<uint32_t, std::vector<uint8_t>> pages_;
  std::vector<Answer> answers_;
  std::vector<std::string> events_;
  std::map<uint32_t, std::vector<uint8_t>> images_;
  std::optional<uint32_t> jumped_;
  Transfer transfer_ = Transfer::None;
  uint32_t loadAddress_ = 0;
  uint32_t dataLeft_ = 0;
  std::vector<uint8_t> loading_;
  bool chattered_ = false;
  bool skipDcd_ = false;
  int statusQueries_ = 0;
};

// Serial framing: bytes in, bytes out. The association key (23 45 45 23)
// where a command would start is echoed. A command is 16 bytes with no
// framing of its own, so a stray byte (another protocol's probe on the same
// port) would shift every later command: a partial command is dropped once
// the line has been quiet for kCommandPauseMs, which the host's port set-up
// pause always exceeds. `clock` gives milliseconds (steady clock when empty).
class SerialSdp {
 public:
  static constexpr uint64_t kCommandPauseMs = 300;
  explicit SerialSdp(SdpRom& rom, std::function<uint64_t()> clock = {});
  void Feed(uint8_t byte);
  std::string TakeOutput();
  bool Associated() const { return associated_; }

 private:
  SdpRom& rom_;
  std::function<uint64_t()> clock_;
  uint64_t lastByte_ = 0;
  std::vector<uint8_t> command_;
  std::string out_;
  bool associated_ = false;
};

// HID framing: reports in, reports out (each response report 65 bytes).
class HidSdp {
 public:
  explicit HidSdp(SdpRom& rom) : rom_(rom) {}
  // A report as hid_write gets it (report ID first). Returns false for a
  // report the ROM does not take.
  bool Write(const uint8_t* report, size_t size);
  // Next pending input report, if any.
  std::optional<std::vector<uint8_t>> Read();

 private:
  void Collect();
  SdpRom& rom_;
  std::deque<std::vector<uint8_t>> pending_;
};

}  // namespace imxsim
