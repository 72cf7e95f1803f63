// Byte-fed model of an LPC17xx boot ROM in in-system programming mode.
//
// Feed() takes the bytes the host sends; TakeOutput() hands out what the ROM
// sent back (echo and replies), in order. No I/O, no clock, no threads: the
// program around it (lpcisp_sim) moves the bytes over a pseudo-terminal and
// paces them. One thread at a time.
//
// Behaviour: autobaud ("?" answered "Synchronized"), the synchronisation word
// and the crystal frequency, then commands ended by a line feed (a CR before
// it is ignored), each answered with its decimal return code. Echo is on
// after synchronisation and switched with A. W and R move uuencoded lines with
// a decimal checksum after every 20 lines and after the last; the receiver
// answers OK or RESEND. M compares two memory ranges. Flash is 512 KB in
// sectors 0..29; P must precede every E and C, U must precede E, C and G.
// ESC abandons the command line or transfer in progress; XOFF holds the
// ROM's output until XON; neither is echoed or taken as text. Faults for
// tests are in Faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/lpcisp/IspWire.h"

namespace lpcsim {

struct Faults {
  int resendWrites = 0;      // the next N write checksums are answered RESEND
  int corruptReads = 0;      // the next N read groups go out with a damaged byte
  bool noEcho = false;       // never echo (as if the echo line were cut)
  int loseEcho = 0;          // the next N echo bytes are lost
  int loseEchoCr = 0;        // the echo of the next N carriage returns is lost
  int corruptEcho = 0;       // the next N echo bytes come back with bit 0 flipped
  char errorCommand = 0;     // this command letter is answered with errorCode
  int errorCode = 0;
  int errorTimes = 0;        // ... this many times (negative: always)
  int garbageReplies = 0;    // the next N command replies are replaced by noise
  long silentAfter = -1;     // after this many more received bytes, say nothing more
};

struct Config {
  uint32_t serial[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
  uint32_t partId = 0x26113F37;  // LPC1769
  uint8_t bootMajor = 4;
  uint8_t bootMinor = 1;
  Faults faults;
};

class IspRom {
 public:
  static constexpr uint32_t kRamBase = wire::kRamBase;
  static constexpr uint32_t kRamSize = wire::kRamSize;
  // The ROM's own work area lies below; W and C may not use it.
  static constexpr uint32_t kRamUserBase = wire::kRamUserBase;

  explicit IspRom(const Config& config = {});

  void Feed(uint8_t byte);
  void Feed(const std::string& bytes);
  // Output so far; nothing while the host holds it with XOFF.
  std::string TakeOutput();

  Faults& faults() { return config_.faults; }
  bool Synchronized() const { return stage_ >= Stage::Command; }
  bool Echo() const { return echo_; }
  bool Unlocked() const { return unlocked_; }
  std::optional<uint32_t> JumpedTo() const { return jumped_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  std::vector<uint8_t>& MutableFlash() { return flash_; }
  const std::vector<uint8_t>& Ram() const { return ram_; }
  // Diagnostic events ("sync", "go 0x...", "erase 0 29", ...), oldest first.
  std::vector<std::string> TakeEvents();
  // Commands executed, as received without line end.
  const std::vector<std::string>& Commands() const { return commands_; }
  // Checksum groups answered RESEND so far (write direction).
  int ResendsSent() const { return resendsSent_; }

 private:
  enum class Stage { Autobaud, SyncWord, Crystal, Command, WriteData, ReadWait, Running };

  // A command line split after its letter; numeric() when every word is a
  // decimal number (then in a).
  struct Args {
    std::vector<std::string> words;
    std::vector<uint32_t> a;
    bool Want(size_t n) const { return a.size() == words.size() && a.size() == n; }
  };

  void Send(const std::string& s);
  void SendLine(const std::string& s) { Send(s + wire::kLineEnd); }
  void SendCode(uint32_t code);
  void EchoByte(uint8_t byte);
  void Abort();
  void OnLine(const std::string& line);
  void OnSyncWord(const std::string& line);
  void OnCrystal(const std::string& line);
  void OnCommand(const std::string& line);
  bool InjectedFault(char letter);
  void Dispatch(char letter, const Args& args);
  void Unlock(const Args& args);
  void SetEcho(const Args& args);
  void SetBaudRate(const Args& args);
  void Prepare(const Args& args);
  void Erase(const Args& args);
  void BlankCheck(const Args& args);
  void WriteToRam(const Args& args);
  void ReadMemory(const Args& args);
  void CopyToFlash(const Args& args);
  void Go(const Args& args);
  void Compare(const Args& args);
  void OnWriteLine(const std::string& line);
  void OnWriteChecksum(const std::string& line);
  void OnReadReply(const std::string& line);
  void SendReadGroup();
  bool RamRange(uint32_t address, uint32_t count, bool userOnly) const;
  uint8_t* Memory(uint32_t address, uint32_t count);

  Config config_;
  Stage stage_ = Stage::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  bool held_ = false;  // XOFF received, XON not yet
  bool prepared_[wire::kSectorCount] = {};
  std::string line_;
  std::string out_;
  std::vector<std::string> events_;
  std::vector<std::string> commands_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::optional<uint32_t> jumped_;
  long received_ = 0;
  int resendsSent_ = 0;

  // Transfer state of W and R.
  uint32_t xferAddress_ = 0;
  uint32_t xferCount_ = 0;
  uint32_t xferAcked_ = 0;       // bytes acknowledged
  std::vector<uint8_t> group_;   // bytes of the current group
  uint32_t groupLines_ = 0;
  bool expectChecksum_ = false;
};

// uuencoding as the ROM does it, kept separate from the client's so that a
// mistake on one side is not mirrored on the other.
std::string UuEncodeLine(const uint8_t* data, size_t n);
// Decodes one line (without line end); false when it is malformed.
bool UuDecodeLine(const std::string& line, std::vector<uint8_t>& out);

}  // namespace lpcsim
