/*
 * Models the boot ROM's memory and command handling, plus the two framings that carry its traffic.
 * SdpRom decodes each 16-byte command against a sparse paged memory and queues answers and event
 * strings. It tracks one data transfer at a time in transfer_, loadAddress_, dataLeft_ and
 * loading_. SerialSdp and HidSdp each hold a reference to one SdpRom: they push commands and data
 * in, then drain TakeAnswers at once and encode each answer as bytes or reports. After a
 * successful jump the ROM ignores all later commands and data.
 */
#include "sim/imxsdp/SdpRom.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sim/imxsdp/SdpWire.h"

namespace imxsim {

namespace {

// Memory is kept in 4096-byte pages keyed by address / kPageSize and created on first write;
// address 0x20000004 lands in page 0x20000 at offset 4.
constexpr uint32_t kPageSize = 4096;

// Appends least significant byte first, the order the ROM sends status words and the security-mode
// word in.
void PutLE32(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// Command fields and DCD words are big-endian, unlike memory contents and answers.
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Gives eight upper-case hex digits with a 0x prefix, e.g. 0x20000000, for the event strings.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Bytes per access for a format byte; 0 for a width the ROM does not know.
uint32_t Width(uint8_t format) {
  switch (format) {
    case wire::kFormat8: return 1;
    case wire::kFormat16: return 2;
    case wire::kFormat32: return 4;
    default: return 0;
  }
}

}  // namespace

// The unique-ID registers are ordinary memory filled at construction, so READ_REGISTER at
// kUniqueIdLow returns fingerprintLow least significant byte first.
SdpRom::SdpRom(const Config& config) : config_(config) {
  Poke32(wire::kUniqueIdLow, config_.fingerprintLow);
  Poke32(wire::kUniqueIdHigh, config_.fingerprintHigh);
}

// Swapping hands the queue over and leaves it empty in one step, so each answer is taken once.
std::vector<Answer> SdpRom::TakeAnswers() {
  std::vector<Answer> a;
  a.swap(answers_);
  return a;
}

std::vector<std::string> SdpRom::TakeEvents() {
  std::vector<std::string> e;
  e.swap(events_);
  return e;
}

// A byte in a page never written reads as 0, and no page is created for it.
uint8_t SdpRom::Peek(uint32_t address) const {
  const auto page = pages_.find(address / kPageSize);
  return page == pages_.end() ? 0 : page->second[address % kPageSize];
}

// Assembled little-endian one byte at a time, so a word may straddle two pages.
uint32_t SdpRom::Peek32(uint32_t address) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Peek(address + i)) << (8 * i);
  return v;
}

// operator[] inserts an empty vector for a new page; it is grown to a full zeroed page before the
// byte is stored.
void SdpRom::Poke(uint32_t address, uint8_t value) {
  auto& page = pages_[address / kPageSize];
  if (page.empty()) page.assign(kPageSize, 0);
  page[address % kPageSize] = value;
}

void SdpRom::Poke32(uint32_t address, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) Poke(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

// Every answer carries the configured security-mode word ahead of its response bytes.
void SdpRom::Answer32(uint32_t word) {
  Answer a{config_.hab, {}};
  PutLE32(a.response, word);
  answers_.push_back(std::move(a));
}

void SdpRom::AnswerBytes(std::vector<uint8_t> bytes) { answers_.push_back({config_.hab, std::move(bytes)}); }

// Fields sit at fixed offsets: type 0-1, address 2-5, format 6, count 7-10, data 11-14; byte 15 is
// not read. Once the ROM has jumped, or while silent is set, nothing is decoded and no answer is
// queued.
void SdpRom::Command(const uint8_t* bytes, size_t size) {
  if (size != wire::kCommandSize || jumped_ || config_.faults.silent) return;
  const Decoded c{BE16(bytes), BE32(bytes + 2), bytes[6], BE32(bytes + 7), BE32(bytes + 11)};
  switch (c.type) {
    case wire::kReadRegister: return ReadRegister(c);
    case wire::kWriteRegister: return WriteRegister(c);
    case wire::kErrorStatus: return ErrorStatus();
    case wire::kWriteFile: return StartTransfer(Transfer::File, c);
    case wire::kDcdWrite: return StartTransfer(Transfer::Dcd, c);
    case wire::kJumpAddress: return Jump(c.address);
    case wire::kSkipDcdHeader:
      skipDcd_ = true;
      return Answer32(wire::kDcdSkipped);
    default: return;
  }
}

// Reads from the command's address whatever the format: count 1 becomes 4 bytes, 5 becomes 8, 0
// becomes 4, 100 stays 100, all in one answer.
void SdpRom::ReadRegister(const Decoded& c) {
  // Whole 32-bit units, at least one, in address order.
  const uint32_t count = std::max<uint32_t>((c.count + 3) / 4 * 4, 4);
  std::vector<uint8_t> bytes;
  bytes.reserve(count);
  for (uint32_t i = 0; i < count; ++i) bytes.push_back(Peek(c.address + i));
  AnswerBytes(std::move(bytes));
}

// A width of 0 or an address not a multiple of the width answers the failure word and writes
// nothing; 0x00930002 with 32-bit format fails since 2 % 4 is 2.
void SdpRom::WriteRegister(const Decoded& c) {
  const uint32_t width = Width(c.format);
  if (width == 0 || c.address % width != 0) return Answer32(wire::kJumpFailed);
  // Only the low `width` bytes of data are stored, least significant first: a 16-bit write of
  // 0xAABBCCDD stores DD CC.
  for (uint32_t i = 0; i < width; ++i) Poke(c.address + i, static_cast<uint8_t>(c.data >> (8 * i)));
  events_.push_back("register " + Hex(c.address) + " = " + Hex(c.data));
  Answer32(wire::kRegisterWritten);
}

// Every query is counted, answered or not; while ignoreStatus is above zero a query uses up one
// and is left unanswered.
void SdpRom::ErrorStatus() {
  ++statusQueries_;
  if (config_.faults.ignoreStatus > 0) {
    --config_.faults.ignoreStatus;
    return;
  }
  Answer32(wire::kStatusOk);
}

// A new transfer replaces any one in progress and discards its bytes; chattered_ is reset so
// chatter fires once per transfer.
void SdpRom::StartTransfer(Transfer kind, const Decoded& c) {
  transfer_ = kind;
  loadAddress_ = c.address;
  dataLeft_ = c.count;
  loading_.clear();
  chattered_ = false;
  // A zero count finishes at once: WRITE_FILE records an empty image, DCD_WRITE runs an empty
  // table, which RunDcd rejects as too short.
  if (c.count == 0) kind == Transfer::File ? FinishFile() : FinishDcd();
}

void SdpRom::Data(const uint8_t* bytes, size_t size) {
  if (dataLeft_ == 0 || jumped_) return;
  // Bytes beyond dataLeft_ are dropped: with 2 bytes left and a 5-byte chunk, 2 are taken.
  const size_t take = std::min<size_t>(size, dataLeft_);
  loading_.insert(loading_.end(), bytes, bytes + take);
  dataLeft_ -= static_cast<uint32_t>(take);
  // When one chunk both triggers chatter and completes the transfer, the stray answer is queued
  // before the completion answer.
  if (config_.faults.chatter && !chattered_) {
    chattered_ = true;
    Answer32(0xDEADBEEF);
  }
  if (dataLeft_ == 0) transfer_ == Transfer::File ? FinishFile() : FinishDcd();
}

void SdpRom::FinishFile() {
  transfer_ = Transfer::None;
  // The image is copied into memory and also kept whole in images_; a later write to the same load
  // address replaces that entry.
  for (size_t i = 0; i < loading_.size(); ++i) Poke(loadAddress_ + static_cast<uint32_t>(i), loading_[i]);
  images_[loadAddress_] = loading_;
  events_.push_back("write " + Hex(loadAddress_) + " " + std::to_string(loading_.size()));
  // silent is tested again because faults() lets it be set after the transfer's command was
  // accepted.
  if (!config_.faults.silent) Answer32(config_.faults.failComplete ? 0x12345678 : wire::kWriteComplete);
}

void SdpRom::FinishDcd() {
  transfer_ = Transfer::None;
  // The DCD bytes land in memory at the load address but are not added to images_, so a jump there
  // fails.
  for (size_t i = 0; i < loading_.size(); ++i) Poke(loadAddress_ + static_cast<uint32_t>(i), loading_[i]);
  Answer32(RunDcd(loading_) ? wire::kRegisterWritten : wire::kJumpFailed);
}

bool SdpRom::RunDcd(const std::vector<uint8_t>& dcd) {
  // The header's big-endian total covers header and commands; it must fit the bytes received and
  // kDcdMaxSize, and bytes after it are ignored.
  if (dcd.size() < 4 || dcd[0] != wire::kDcdTag) return false;
  const size_t total = BE16(&dcd[1]);
  if (total < 4 || total > dcd.size() || total > wire::kDcdMaxSize) return false;
  size_t pos = 4;
  int writes = 0;
  // Each command header gives its own length, at least 4 and inside total; fewer than 4 bytes left
  // ends the walk.
  while (pos + 4 <= total) {
    const uint8_t tag = dcd[pos];
    const size_t length = BE16(&dcd[pos + 1]);
    const uint8_t param = dcd[pos + 3];
    if (length < 4 || pos + length > total) return false;
    const uint32_t width = param & wire::kDcdWidthMask;
    const bool mask = param & wire::kDcdMaskFlag;
    const bool set = param & wire::kDcdSetFlag;
    if (tag == wire::kDcdWriteData) {
      // The payload is (address, value) pairs of 8 bytes each, and only widths 1, 2 and 4 are
      // taken.
      if ((width != 1 && width != 2 && width != 4) || (length - 4) % 8 != 0) return false;
      for (size_t p = pos + 4; p < pos + length; p += 8) {
        const uint32_t address = BE32(&dcd[p]);
        const uint32_t value = BE32(&dcd[p + 4]);
        uint32_t old = 0;
        for (uint32_t i = 0; i < width; ++i) old |= static_cast<uint32_t>(Peek(address + i)) << (8 * i);
        // Example: old 0x0000F0F0, param 0x1C (width 4, mask, set), value 0x0F000000 gives
        // 0x0F00F0F0; with param 0x0C it would clear those bits instead.
        const uint32_t next = !mask ? value : set ? (old | value) : (old & ~value);
        // Writes done before a later command fails stay in memory; only the answer reports the
        // failure.
        for (uint32_t i = 0; i < width; ++i) Poke(address + i, static_cast<uint8_t>(next >> (8 * i)));
        ++writes;
      }
    } else if (tag == wire::kDcdCheckData) {
      // Memory does not change on its own here: one look decides.
      if (length < 12) return false;
      // Only the first address and bit pattern are checked. A set check needs all bits set, a
      // clear check all bits clear: memory 0x0F00F000 fails a clear check of 0x0000F000.
      const uint32_t address = BE32(&dcd[pos + 4]);
      const uint32_t bits = BE32(&dcd[pos + 8]);
      uint32_t v = 0;
      for (uint32_t i = 0; i < width && i < 4; ++i) v |= static_cast<uint32_t>(Peek(address + i)) << (8 * i);
      if (set ? (v & bits) != bits : (v & bits) != 0) return false;
    } else if (tag != wire::kDcdNop && tag != wire::kDcdUnlock) {
      return false;
    }
    pos += length;
  }
  events_.push_back("dcd " + std::to_string(writes) + " writes");
  return true;
}

bool SdpRom::InImage(uint32_t address) const {
  for (const auto& [base, image] : images_) {
    // Comparing address - base with the size avoids computing base + size.
    if (address >= base && address - base < image.size()) return true;
  }
  return false;
}

void SdpRom::Jump(uint32_t address) {
  if (!InImage(address)) return Answer32(wire::kJumpFailed);  // nothing there: stays in the ROM
  // Only the byte at the jump address is tested for the IVT tag, so a jump into an image's middle
  // runs no DCD.
  if (Peek(address) == wire::kIvtTag && !skipDcd_) {
    // An image vector table: its configuration data runs before the entry.
    const uint32_t dcd = Peek32(address + wire::kIvtDcd);
    if (dcd != 0) {
      std::vector<uint8_t> bytes(4);
      for (uint32_t i = 0; i < 4; ++i) bytes[i] = Peek(dcd + i);
      // The length comes from the DCD's own header, capped at kDcdMaxSize; RunDcd then rejects a
      // header whose total exceeds the bytes gathered.
      const uint32_t length = std::min<uint32_t>(BE16(&bytes[1]), wire::kDcdMaxSize);
      for (uint32_t i = 4; i < length; ++i) bytes.push_back(Peek(dcd + i));
      if (!RunDcd(bytes)) return Answer32(wire::kJumpFailed);
    }
  }
  // A successful jump answers the security-mode word alone, with no status word.
  answers_.push_back({config_.hab, {}});
  // Setting jumped_ makes Command and Data ignore everything from here on.
  jumped_ = address;
  events_.push_back("jump " + Hex(address));
}

// Without a clock, steady_clock milliseconds are used; tests pass a lambda to control time.
SerialSdp::SerialSdp(SdpRom& rom, std::function<uint64_t()> clock) : rom_(rom), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    };
  }
}

void SerialSdp::Feed(uint8_t byte) {
  const uint64_t now = clock_();
  // A partial command is dropped when kCommandPauseMs or more passed since the previous byte;
  // bytes at 0 ms followed by one at 300 ms clear the buffer.
  if (!command_.empty() && now - lastByte_ >= kCommandPauseMs) command_.clear();
  lastByte_ = now;
  // While a transfer expects bytes, each byte goes to the ROM as data, so bytes equal to the key
  // or a command are loaded, not acted on.
  if (rom_.DataExpected() > 0) {
    rom_.Data(&byte, 1);
  } else {
    command_.push_back(byte);
    // The key is recognised only when exactly 4 bytes are buffered, that is, at the start of a
    // command.
    if (command_.size() == sizeof wire::kAssociationKey &&
        std::equal(command_.begin(), command_.end(), std::begin(wire::kAssociationKey))) {
      // No command type starts with the key's first byte.
      out_.append(std::begin(wire::kAssociationKey), std::end(wire::kAssociationKey));
      associated_ = true;
      command_.clear();
    } else if (command_.size() == wire::kCommandSize) {
      rom_.Command(command_.data(), command_.size());
      command_.clear();
    }
  }
  // Answers are drained after every byte and written as the security-mode word least significant
  // byte first, then the response bytes.
  for (const Answer& a : rom_.TakeAnswers()) {
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>(a.hab >> (8 * i));
    out_.append(a.response.begin(), a.response.end());
  }
}

std::string SerialSdp::TakeOutput() {
  std::string o;
  o.swap(out_);
  return o;
}

// report[0] is the report ID; the ROM gets the payload without it.
bool HidSdp::Write(const uint8_t* report, size_t size) {
  if (size == 0) return false;
  if (report[0] == wire::kReportCommand) {
    // A command report must be exactly 17 bytes: the ID and a 16-byte command.
    if (size != wire::kHidCommandReport) return false;
    rom_.Command(report + 1, size - 1);
  } else if (report[0] == wire::kReportData) {
    // Up to 1024 data bytes after the ID; a report holding only the ID delivers no data but is
    // accepted.
    if (size > wire::kHidMaxData + 1) return false;
    rom_.Data(report + 1, size - 1);
  } else {
    return false;
  }
  // Answers are converted into reports after each accepted report, so Read sees them at once.
  Collect();
  return true;
}

// Each answer becomes a 5-byte security-mode report (ID 3 and the word little-endian), then
// 65-byte response reports with the last one zero-padded: 100 bytes give 64, then 36 and 28 zeros.
// An empty response yields the security-mode report alone.
void HidSdp::Collect() {
  for (const Answer& a : rom_.TakeAnswers()) {
    std::vector<uint8_t> hab = {wire::kReportHabMode};
    PutLE32(hab, a.hab);
    pending_.push_back(hab);
    for (size_t off = 0; off < a.response.size(); off += wire::kHidResponseBytes) {
      std::vector<uint8_t> r(1 + wire::kHidResponseBytes, 0);
      r[0] = wire::kReportResponse;
      const size_t n = std::min(wire::kHidResponseBytes, a.response.size() - off);
      std::copy_n(a.response.begin() + static_cast<long>(off), n, r.begin() + 1);
      pending_.push_back(std::move(r));
    }
  }
}

// Reports come out in the order they were queued.
std::optional<std::vector<uint8_t>> HidSdp::Read() {
  if (pending_.empty()) return std::nullopt;
  auto r = pending_.front();
  pending_.pop_front();
  return r;
}

}  // namespace imxsim
