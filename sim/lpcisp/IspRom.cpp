/*
 * Simulates the boot ROM's serial programming protocol one received byte at a time. Feed() acts on
 * flow-control and escape bytes, echoes the rest, builds lines and hands each finished line to the
 * handler for the current Stage. The stage moves from autobaud through the sync word and crystal
 * frequency into command mode. W and R switch to transfer stages until their last checksum group
 * is settled. Command handlers check their arguments in a fixed order and reply with one decimal
 * code, changing the flash and RAM vectors, the prepared-sector flags and the unlock flag. Replies
 * collect in out_ until TakeOutput(), and each Faults counter is decremented as it fires.
 */
#include "sim/lpcisp/IspRom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>


namespace lpcsim {

namespace {

// Longest command line kept. Bytes past it are still echoed but left out of the line, so an
// overlong command is answered on its truncated text.
constexpr size_t kMaxCommandLine = 256;

// Accepts only plain decimal digits, with no sign or spaces. The 10-digit cap and 64-bit
// accumulator reject anything above 4294967295, so "4294967296" fails and "4294967295" passes. On
// failure *v is left untouched.
bool ParseU32(const std::string& s, uint32_t* v) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + static_cast<uint64_t>(c - '0');
  }
  if (acc > 0xFFFFFFFFu) return false;
  *v = static_cast<uint32_t>(acc);
  return true;
}

// Splits on the space character only. Runs of spaces produce no empty words, and tabs stay inside
// words.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Maps a 6-bit value to its uuencode character. Zero becomes a backtick rather than a space, and
// 1..63 become '!'..'_'.
char Enc(uint32_t v) {
  v &= 0x3F;
  return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

// Sectors below kSmallSectors are kSmallSectorSize each. Later ones follow all the small sectors,
// so sector kSmallSectors + 1 starts at kSmallSectors * kSmallSectorSize + kLargeSectorSize.
uint32_t SectorStart(uint32_t sector) {
  return sector < wire::kSmallSectors ? sector * wire::kSmallSectorSize
                                      : wire::kSmallSectors * wire::kSmallSectorSize +
                                            (sector - wire::kSmallSectors) * wire::kLargeSectorSize;
}

uint32_t SectorSize(uint32_t sector) {
  return sector < wire::kSmallSectors ? wire::kSmallSectorSize : wire::kLargeSectorSize;
}

// Inverse of SectorStart. An address at or past kFlashSize yields kSectorCount, one past the last
// valid index.
uint32_t SectorOf(uint32_t address) {
  const uint32_t small = wire::kSmallSectors * wire::kSmallSectorSize;
  if (address < small) return address / wire::kSmallSectorSize;
  if (address < wire::kFlashSize) return wire::kSmallSectors + (address - small) / wire::kLargeSectorSize;
  return wire::kSectorCount;
}

// Needs at least two entries, which callers ensure with Want(2). Rejects a reversed range such as
// 3 2 and any end sector past the last.
bool ValidRange(const std::vector<uint32_t>& a) { return a[0] <= a[1] && a[1] < wire::kSectorCount; }

template <size_t N>
bool OneOf(uint32_t v, const uint32_t (&table)[N]) {
  return std::find(std::begin(table), std::end(table), v) != std::end(table);
}

}  // namespace

// The first character carries the byte count, and each 3-byte group, zero-padded when short,
// becomes four characters. Four 0xFF bytes give "$", then "____" for the full group and "_P``" for
// 0xFF0000.
std::string UuEncodeLine(const uint8_t* data, size_t n) {
  std::string line(1, Enc(static_cast<uint32_t>(n)));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t g = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) g |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) g |= data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) line += Enc(g >> shift);
  }
  return line;
}

// Bytes are appended to out, which is not cleared. The count comes from the first character masked
// to 6 bits, so a backtick reads as 0. Characters beyond the needed groups are ignored, and only
// an empty or short line is rejected, before anything is appended.
bool UuDecodeLine(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  const size_t n = (static_cast<uint8_t>(line[0]) - 0x20u) & 0x3Fu;
  const size_t groups = (n + 2) / 3;
  if (line.size() < 1 + groups * 4) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | ((static_cast<uint8_t>(line[1 + g * 4 + k]) - 0x20u) & 0x3Fu);
    // Only the first n bytes of the last group are kept, which drops the padding.
    for (size_t k = 0; k < 3 && g * 3 + k < n; ++k) out.push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
  }
  return true;
}

// Flash starts fully erased (0xFF) and RAM starts zeroed.
IspRom::IspRom(const Config& config) : config_(config), flash_(wire::kFlashSize, 0xFF), ram_(kRamSize, 0) {}

void IspRom::Feed(const std::string& bytes) {
  for (char c : bytes) Feed(static_cast<uint8_t>(c));
}

std::string IspRom::TakeOutput() {
  // While XOFF holds, output keeps collecting in out_ and comes out whole after XON.
  if (held_) return {};
  std::string o;
  o.swap(out_);
  return o;
}

std::vector<std::string> IspRom::TakeEvents() {
  std::vector<std::string> e;
  e.swap(events_);
  return e;
}

void IspRom::Send(const std::string& s) { out_ += s; }

void IspRom::SendCode(uint32_t code) { SendLine(std::to_string(code)); }

void IspRom::EchoByte(uint8_t byte) {
  // Faults are checked in this order and at most one acts per byte: noEcho, then a lost byte, then
  // a lost carriage return, then a flipped bit 0.
  if (!echo_ || config_.faults.noEcho) return;
  if (config_.faults.loseEcho > 0) {
    --config_.faults.loseEcho;
    return;
  }
  if (byte == '\r' && config_.faults.loseEchoCr > 0) {
    --config_.faults.loseEchoCr;
    return;
  }
  if (config_.faults.corruptEcho > 0) {
    --config_.faults.corruptEcho;
    byte ^= 0x01;
  }
  out_ += static_cast<char>(byte);
}

void IspRom::Feed(uint8_t byte) {
  // Counted even when the byte is then silenced or ignored.
  ++received_;
  Faults& f = config_.faults;
  // A silentAfter of -1 never silences. A positive value counts down once per byte, and at 0 every
  // later byte is dropped before any echo.
  if (f.silentAfter == 0) return;
  if (f.silentAfter > 0) --f.silentAfter;

  // After G nothing is answered again.
  if (stage_ == Stage::Running) return;
  // Before sync only the autobaud byte matters. Everything else, flow-control bytes included, is
  // dropped without echo.
  if (stage_ == Stage::Autobaud) {
    if (byte == wire::kAutobaud) {
      SendLine(wire::kSynchronized);
      stage_ = Stage::SyncWord;
      line_.clear();
    }
    return;
  }
  // Flow control and ESC are handled before echo and line assembly, so they never appear in
  // either.
  switch (byte) {
    case wire::kXoff:
      held_ = true;
      return;
    case wire::kXon:
      held_ = false;
      return;
    case wire::kEsc:
      Abort();
      return;
    default:
      break;
  }
  EchoByte(byte);
  if (byte == '\n') {
    std::string line;
    line.swap(line_);
    // The carriage return was stored as text, so removing it here lets both LF and CRLF endings
    // work.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    OnLine(line);
    return;
  }
  if (line_.size() < kMaxCommandLine) line_ += static_cast<char>(byte);
}

// ESC always drops the partial line. Only a pending W or R transfer is also ended and logged. The
// transfer fields are kept, because W and R reset them when they start.
void IspRom::Abort() {
  line_.clear();
  if (stage_ == Stage::WriteData || stage_ == Stage::ReadWait) {
    events_.push_back("abort");
    stage_ = Stage::Command;
  }
}

void IspRom::OnLine(const std::string& line) {
  switch (stage_) {
    case Stage::SyncWord: return OnSyncWord(line);
    case Stage::Crystal: return OnCrystal(line);
    case Stage::Command: return OnCommand(line);
    case Stage::WriteData: return OnWriteLine(line);
    case Stage::ReadWait: return OnReadReply(line);
    // Autobaud and Running never get here, because Feed returns first.
    default: return;
  }
}

// Any line other than the exact sync word silently restarts autobaud, with no reply.
void IspRom::OnSyncWord(const std::string& line) {
  if (line == wire::kSynchronized) {
    SendLine(wire::kOk);
    stage_ = Stage::Crystal;
  } else {
    stage_ = Stage::Autobaud;
  }
}

// Any positive decimal frequency is accepted. Echo is forced on here, and the text is logged as
// received.
void IspRom::OnCrystal(const std::string& line) {
  uint32_t khz = 0;
  if (ParseU32(line, &khz) && khz > 0) {
    SendLine(wire::kOk);
    stage_ = Stage::Command;
    echo_ = true;
    events_.push_back("sync " + line);
  } else {
    stage_ = Stage::Autobaud;
  }
}

// The end is computed in 64 bits so address + count cannot wrap past zero. userOnly raises the
// floor to kRamUserBase, which keeps W and C off the ROM's work area.
bool IspRom::RamRange(uint32_t address, uint32_t count, bool userOnly) const {
  const uint64_t lo = userOnly ? kRamUserBase : kRamBase;
  const uint64_t end = static_cast<uint64_t>(address) + count;
  return address >= lo && end <= static_cast<uint64_t>(kRamBase) + kRamSize;
}

// Flash is checked first, at an offset equal to the address. A range that straddles flash and RAM,
// or reaches outside both, gives null.
uint8_t* IspRom::Memory(uint32_t address, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(address) + count;
  if (end <= wire::kFlashSize) return flash_.data() + address;
  if (RamRange(address, count, false)) return ram_.data() + (address - kRamBase);
  return nullptr;
}

void IspRom::OnCommand(const std::string& line) {
  // An empty line, such as the bare line end after ESC, gets no reply and is not logged.
  if (line.empty()) return;
  // Logged before fault injection, so faulted commands are recorded too.
  commands_.push_back(line);
  if (InjectedFault(line[0])) return;
  Args args;
  args.words = Split(line.substr(1));
  // Only words that parse go into a. Want(n) therefore fails when any word is non-numeric, because
  // the two sizes then differ.
  for (const auto& w : args.words) {
    uint32_t v = 0;
    if (ParseU32(w, &v)) args.a.push_back(v);
  }
  Dispatch(line[0], args);
}

bool IspRom::InjectedFault(char letter) {
  Faults& f = config_.faults;
  // Garbage takes precedence over an injected error code, and each uses up one count.
  if (f.garbageReplies > 0) {
    --f.garbageReplies;
    Send(std::string("\x7f?#\x01 zz\r\n", 9));
    return true;
  }
  if (f.errorCommand == letter && f.errorTimes != 0) {
    // A negative errorTimes is never decremented, so it fires on every matching command.
    if (f.errorTimes > 0) --f.errorTimes;
    SendCode(static_cast<uint32_t>(f.errorCode));
    return true;
  }
  return false;
}

void IspRom::Dispatch(char letter, const Args& args) {
  switch (letter) {
    case 'U': return Unlock(args);
    case 'A': return SetEcho(args);
    case 'B': return SetBaudRate(args);
    case 'P': return Prepare(args);
    case 'E': return Erase(args);
    case 'I': return BlankCheck(args);
    case 'W': return WriteToRam(args);
    case 'R': return ReadMemory(args);
    case 'C': return CopyToFlash(args);
    case 'G': return Go(args);
    case 'M': return Compare(args);
    case 'N':
      SendCode(wire::CMD_SUCCESS);
      for (uint32_t w : config_.serial) SendLine(std::to_string(w));
      return;
    case 'J':
      SendCode(wire::CMD_SUCCESS);
      SendLine(std::to_string(config_.partId));
      return;
    case 'K':
      SendCode(wire::CMD_SUCCESS);
      SendLine(std::to_string(config_.bootMajor));
      SendLine(std::to_string(config_.bootMinor));
      return;
    default:
      // Letters are case-sensitive. Anything unmatched, such as Z, gets INVALID_COMMAND.
      return SendCode(wire::INVALID_COMMAND);
  }
}

void IspRom::Unlock(const Args& args) {
  if (!args.Want(1)) return SendCode(wire::PARAM_ERROR);
  if (args.a[0] != wire::kUnlockCode) return SendCode(wire::INVALID_CODE);
  // Nothing here relocks, so the unlock lasts for the rest of the session.
  unlocked_ = true;
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::SetEcho(const Args& args) {
  if (!args.Want(1) || args.a[0] > 1) return SendCode(wire::PARAM_ERROR);
  // The command's own echo has already gone out byte by byte, so A 0 is echoed and A 1 is not.
  echo_ = args.a[0] == 1;
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::SetBaudRate(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  // The rate is only validated. Nothing is stored or changed.
  if (!OneOf(args.a[0], wire::kBaudRates)) return SendCode(wire::INVALID_BAUD_RATE);
  if (args.a[1] != 1 && args.a[1] != 2) return SendCode(wire::INVALID_STOP_BIT);
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::Prepare(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  if (!ValidRange(args.a)) return SendCode(wire::INVALID_SECTOR);
  // Preparation accumulates across P commands until a successful E or C clears every flag.
  for (uint32_t s = args.a[0]; s <= args.a[1]; ++s) prepared_[s] = true;
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::Erase(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  // The lock is checked after the argument shape but before the sector range.
  if (!unlocked_) return SendCode(wire::CMD_LOCKED);
  const auto& a = args.a;
  if (!ValidRange(a)) return SendCode(wire::INVALID_SECTOR);
  for (uint32_t s = a[0]; s <= a[1]; ++s) {
    // Any unprepared sector in the range refuses the whole erase and leaves flash unchanged.
    if (!prepared_[s]) return SendCode(wire::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
  }
  const uint32_t from = SectorStart(a[0]), to = SectorStart(a[1]) + SectorSize(a[1]);
  std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
  // Clears preparation for every sector, not only the erased ones, so the next E or C needs a new
  // P.
  std::fill(std::begin(prepared_), std::end(prepared_), false);
  events_.push_back("erase " + std::to_string(a[0]) + " " + std::to_string(a[1]));
  SendCode(wire::CMD_SUCCESS);
}

// Needs neither unlock nor prepare.
void IspRom::BlankCheck(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  if (!ValidRange(args.a)) return SendCode(wire::INVALID_SECTOR);
  const uint32_t from = SectorStart(args.a[0]), to = SectorStart(args.a[1]) + SectorSize(args.a[1]);
  for (uint32_t i = from; i < to; i += 4) {
    // Reads a little-endian word. The top byte is widened to uint32_t before the 24-bit shift, so
    // the shift stays unsigned instead of reaching the sign bit of int.
    const uint32_t word = flash_[i] | flash_[i + 1] << 8 | flash_[i + 2] << 16 | static_cast<uint32_t>(flash_[i + 3]) << 24;
    if (word != 0xFFFFFFFFu) {
      SendCode(wire::SECTOR_NOT_BLANK);
      // Reports the flash address of the first non-blank word, then its value, both in decimal.
      SendLine(std::to_string(i));
      SendLine(std::to_string(word));
      return;
    }
  }
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::WriteToRam(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  const auto& a = args.a;
  if (a[0] % 4 != 0) return SendCode(wire::ADDR_ERROR);
  if (a[1] == 0 || a[1] % 4 != 0) return SendCode(wire::COUNT_ERROR);
  if (!RamRange(a[0], a[1], true)) return SendCode(wire::ADDR_NOT_MAPPED);
  // The success code goes out first. Lines fed after it are uuencoded data for OnWriteLine.
  SendCode(wire::CMD_SUCCESS);
  stage_ = Stage::WriteData;
  xferAddress_ = a[0];
  xferCount_ = a[1];
  xferAcked_ = 0;
  group_.clear();
  groupLines_ = 0;
  expectChecksum_ = false;
}

void IspRom::ReadMemory(const Args& args) {
  if (!args.Want(2)) return SendCode(wire::PARAM_ERROR);
  const auto& a = args.a;
  if (a[0] % 4 != 0) return SendCode(wire::ADDR_ERROR);
  if (a[1] == 0 || a[1] % 4 != 0) return SendCode(wire::COUNT_ERROR);
  // Unlike W, R may read flash and the ROM's own RAM area.
  if (Memory(a[0], a[1]) == nullptr) return SendCode(wire::ADDR_NOT_MAPPED);
  SendCode(wire::CMD_SUCCESS);
  stage_ = Stage::ReadWait;
  xferAddress_ = a[0];
  xferCount_ = a[1];
  xferAcked_ = 0;
  // The first data group follows the success code in the same output.
  SendReadGroup();
}

void IspRom::CopyToFlash(const Args& args) {
  if (!args.Want(3)) return SendCode(wire::PARAM_ERROR);
  if (!unlocked_) return SendCode(wire::CMD_LOCKED);
  const uint32_t dst = args.a[0], src = args.a[1], n = args.a[2];
  // Checks run in this order, so when several fail, the earliest one is reported.
  if (dst % wire::kCopyAlignment != 0) return SendCode(wire::DST_ADDR_ERROR);
  // For example, dst 524032 with n 512 ends at 524544, which is past the 512 KB flash.
  if (static_cast<uint64_t>(dst) + n > wire::kFlashSize) return SendCode(wire::DST_ADDR_NOT_MAPPED);
  if (src % 4 != 0) return SendCode(wire::SRC_ADDR_ERROR);
  if (!RamRange(src, n, true)) return SendCode(wire::SRC_ADDR_NOT_MAPPED);
  if (!OneOf(n, wire::kCopySizes)) return SendCode(wire::COUNT_ERROR);
  // Every sector from the one holding dst to the one holding its last byte must be prepared.
  for (uint32_t s = SectorOf(dst); s <= SectorOf(dst + n - 1); ++s) {
    if (!prepared_[s]) return SendCode(wire::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
  }
  // NOR flash: programming can only clear bits.
  for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= ram_[src - kRamBase + i];
  // A successful copy uses up all preparation, just as E does.
  std::fill(std::begin(prepared_), std::end(prepared_), false);
  events_.push_back("copy " + std::to_string(dst) + " " + std::to_string(src) + " " + std::to_string(n));
  SendCode(wire::CMD_SUCCESS);
}

void IspRom::Go(const Args& args) {
  uint32_t address = 0;
  // The mode word T is not numeric, so Want cannot be used and the words are checked directly.
  // Shape errors come before the lock check, and a wrong mode comes after it.
  if (args.words.size() != 2 || !ParseU32(args.words[0], &address)) return SendCode(wire::PARAM_ERROR);
  if (!unlocked_) return SendCode(wire::CMD_LOCKED);
  if (args.words[1] != "T") return SendCode(wire::PARAM_ERROR);
  // The target must map four bytes in flash or anywhere in RAM.
  if (Memory(address, 4) == nullptr) return SendCode(wire::ADDR_NOT_MAPPED);
  SendCode(wire::CMD_SUCCESS);
  jumped_ = address;
  // From here on, Feed ignores all input.
  stage_ = Stage::Running;
  char text[32];
  // 32 bytes hold "go 0x", eight hex digits and the terminator.
  std::snprintf(text, sizeof text, "go 0x%08X", address);
  events_.push_back(text);
}

void IspRom::Compare(const Args& args) {
  if (!args.Want(3)) return SendCode(wire::PARAM_ERROR);
  const uint32_t a = args.a[0], b = args.a[1], n = args.a[2];
  if (a % 4 != 0 || b % 4 != 0) return SendCode(wire::ADDR_ERROR);
  // A zero count passes and compares as equal.
  if (n % 4 != 0) return SendCode(wire::COUNT_ERROR);
  const uint8_t* first = Memory(a, n);
  const uint8_t* second = Memory(b, n);
  if (first == nullptr || second == nullptr) return SendCode(wire::ADDR_NOT_MAPPED);
  const auto diff = std::mismatch(first, first + n, second);
  if (diff.first == first + n) return SendCode(wire::CMD_SUCCESS);
  // The offset of the first differing word.
  SendCode(wire::COMPARE_ERROR);
  // Rounds the differing byte's offset down to its word, so byte 202 gives 200.
  SendLine(std::to_string((diff.first - first) / 4 * 4));
}

void IspRom::OnWriteLine(const std::string& line) {
  // Once a group is complete, the next line is its checksum.
  if (expectChecksum_) return OnWriteChecksum(line);
  std::vector<uint8_t> bytes;
  // A decode failure is ignored. A malformed line adds no bytes but still counts toward the
  // group's lines.
  UuDecodeLine(line, bytes);
  const size_t room = xferCount_ - xferAcked_ - group_.size();
  // Trims excess on the last line so the data never passes the requested count.
  if (bytes.size() > room) bytes.resize(room);
  group_.insert(group_.end(), bytes.begin(), bytes.end());
  ++groupLines_;
  // A group ends after kLinesPerChecksum lines or when the data reaches the count, whichever comes
  // first.
  if (groupLines_ == wire::kLinesPerChecksum || xferAcked_ + group_.size() >= xferCount_) expectChecksum_ = true;
}

void IspRom::OnWriteChecksum(const std::string& line) {
  // The sum of the group's bytes in 32 bits; bytes 1..8 give 36.
  uint32_t sum = 0;
  const bool parsed = ParseU32(line, &sum);
  uint32_t actual = 0;
  for (uint8_t b : group_) actual += b;
  Faults& f = config_.faults;
  // An injected resend overrides a correct checksum, and an unparsable checksum counts as a
  // mismatch.
  if (f.resendWrites > 0 || !parsed || sum != actual) {
    if (f.resendWrites > 0) --f.resendWrites;
    ++resendsSent_;
    SendLine(wire::kResend);
  } else {
    // RAM is written only for an accepted group, at the transfer address plus the bytes already
    // acknowledged.
    std::copy(group_.begin(), group_.end(), ram_.begin() + (xferAddress_ - kRamBase + xferAcked_));
    xferAcked_ += static_cast<uint32_t>(group_.size());
    SendLine(wire::kOk);
  }
  // The group is discarded either way, so after RESEND the host sends the whole group again.
  group_.clear();
  groupLines_ = 0;
  expectChecksum_ = false;
  if (xferAcked_ >= xferCount_) {
    stage_ = Stage::Command;
    events_.push_back("write " + std::to_string(xferAddress_) + " " + std::to_string(xferCount_));
  }
}

// Rebuilds the group from memory at xferAcked_ on every call, so a RESEND repeats the same bytes.
void IspRom::SendReadGroup() {
  const uint8_t* mem = Memory(xferAddress_, xferCount_);
  group_.clear();
  uint32_t offset = xferAcked_;
  // One corruptReads count is used per group sent, resends included.
  const bool corrupt = config_.faults.corruptReads > 0;
  if (corrupt) --config_.faults.corruptReads;
  for (size_t line = 0; line < wire::kLinesPerChecksum && offset < xferCount_; ++line) {
    const size_t n = std::min<size_t>(wire::kBytesPerLine, xferCount_ - offset);
    std::vector<uint8_t> chunk(mem + offset, mem + offset + n);
    group_.insert(group_.end(), chunk.begin(), chunk.end());
    // group_ already holds the true bytes, so the checksum matches the real data while the damaged
    // first line does not.
    if (corrupt && line == 0) chunk[0] ^= 0x01;
    Send(UuEncodeLine(chunk.data(), n) + "\r\n");
    offset += static_cast<uint32_t>(n);
  }
  uint32_t sum = 0;
  for (uint8_t b : group_) sum += b;
  Send(std::to_string(sum) + "\r\n");
}

void IspRom::OnReadReply(const std::string& line) {
  // OK advances past the group. Finishing returns to command mode with no further output and no
  // event.
  if (line == wire::kOk) {
    xferAcked_ += static_cast<uint32_t>(group_.size());
    if (xferAcked_ >= xferCount_) {
      stage_ = Stage::Command;
      return;
    }
    SendReadGroup();
  } else if (line == wire::kResend) {
    SendReadGroup();
  } else {
    // Any other reply abandons the read silently.
    stage_ = Stage::Command;
  }
}

}  // namespace lpcsim
