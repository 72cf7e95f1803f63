// Model of an i.MX boot ROM in Serial Download Protocol mode.
//
// The ROM itself works on whole commands and image bytes and answers with a
// security-mode word and, where the command has one, a response word or
// data. Two framings sit on top: SerialSdp (a byte stream: bare 16-byte
// commands, raw image bytes, replies as 4-byte little-endian words) and
// HidSdp (reports: 1 command, 2 data, 3 security mode, 4 response of 64
// bytes). No I/O, no clock, no threads; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imxsim {

struct Faults {
  int ignoreStatus = 0;      // the next N status queries get no answer
  bool failComplete = false; // a finished write reports an error, not 0x88888888
  bool chatter = false;      // a stray reply after the first image chunk
  bool silent = false;       // answer nothing at all
};

struct Config {
  uint32_t hab = 0x56787856;  // open (development) part
  uint32_t fingerprintLow = 0x0A1B2C3D;
  uint32_t fingerprintHigh = 0x4E5F6071;
  Faults faults;
};

// One answer of the ROM: the security-mode word, then optionally response
// bytes (a status word, or register contents).
struct Answer {
  uint32_t hab;
  std::vector<uint8_t> response;
};

class SdpRom {
 public:
  explicit SdpRom(const Config& config = {});

  // A 16-byte command. Malformed commands are ignored.
  void Command(const uint8_t* bytes, size_t size);
  // Image bytes of a WRITE_FILE in progress; bytes outside a write are
  // dropped.
  void Data(const uint8_t* bytes, size_t size);
  // Bytes still expected by the write in progress (0 when none).
  uint32_t DataExpected() const { return dataLeft_; }

  std::vector<Answer> TakeAnswers();
  std::vector<std::string> TakeEvents();

  Faults& faults() { return config_.faults; }
  std::optional<uint32_t> JumpedTo() const { return jumped_; }
  // Images written, by load address.
  const std::map<uint32_t, std::vector<uint8_t>>& Images() const { return images_; }
  int StatusQueries() const { return statusQueries_; }

 private:
  void Answer32(uint32_t word);

  Config config_;
  std::vector<Answer> answers_;
  std::vector<std::string> events_;
  std::map<uint32_t, std::vector<uint8_t>> images_;
  std::optional<uint32_t> jumped_;
  uint32_t loadAddress_ = 0;
  uint32_t dataLeft_ = 0;
  std::vector<uint8_t> loading_;
  bool chattered_ = false;
  int statusQueries_ = 0;
};

// Serial framing: bytes in, bytes out.
class SerialSdp {
 public:
  explicit SerialSdp(SdpRom& rom) : rom_(rom) {}
  void Feed(uint8_t byte);
  std::string TakeOutput();
  // Forgets the bytes of a command not yet complete (a ROM whose receiver
  // gives up on a command left unfinished); image bytes are kept.
  void DropPartialCommand() { command_.clear(); }
  bool InCommand() const { return !command_.empty(); }

 private:
  SdpRom& rom_;
  std::vector<uint8_t> command_;
  std::string out_;
};

// HID framing: reports in, reports out (the response report always 65 bytes).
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
