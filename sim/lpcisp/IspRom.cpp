#include "sim/lpcisp/IspRom.h"

#include <cstdio>
#include <cstdlib>

#include "recovery/lpc/IspProtocol.h"

namespace lpcsim {

namespace {

constexpr size_t kMaxCommandLine = 256;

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

char Enc(uint32_t v) {
  v &= 0x3F;
  return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

uint32_t SectorOf(uint32_t address) {
  for (const auto& s : isp::kSectors) {
    if (s.size != 0 && address >= s.start && address < s.start + s.size) return s.number;
  }
  return isp::kSectorCount;
}

}  // namespace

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

bool UuDecodeLine(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  const size_t n = (static_cast<uint8_t>(line[0]) - 0x20u) & 0x3Fu;
  const size_t groups = (n + 2) / 3;
  if (line.size() < 1 + groups * 4) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | ((static_cast<uint8_t>(line[1 + g * 4 + k]) - 0x20u) & 0x3Fu);
    for (size_t k = 0; k < 3 && g * 3 + k < n; ++k) out.push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
  }
  return true;
}

IspRom::IspRom(const Config& config) : config_(config), flash_(isp::kFlashSize, 0xFF), ram_(kRamSize, 0) {}

void IspRom::Feed(const std::string& bytes) {
  for (char c : bytes) Feed(static_cast<uint8_t>(c));
}

std::string IspRom::TakeOutput() {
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

void IspRom::SendCode(uint32_t code) { Send(std::to_string(code) + "\r\n"); }

void IspRom::EchoByte(uint8_t byte) {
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
  ++received_;
  Faults& f = config_.faults;
  if (f.silentAfter == 0) return;
  if (f.silentAfter > 0) --f.silentAfter;

  if (stage_ == Stage::Running) return;
  if (stage_ == Stage::Autobaud) {
    if (byte == '?') {
      Send(isp::kSynchronized);
      stage_ = Stage::SyncWord;
      line_.clear();
    }
    return;
  }
  EchoByte(byte);
  if (byte == '\n') {
    std::string line;
    line.swap(line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    OnLine(line);
    return;
  }
  if (line_.size() < kMaxCommandLine) line_ += static_cast<char>(byte);
}

void IspRom::OnLine(const std::string& line) {
  switch (stage_) {
    case Stage::SyncWord:
      if (line == "Synchronized") {
        Send(isp::kOk);
        stage_ = Stage::Crystal;
      } else {
        stage_ = Stage::Autobaud;
      }
      break;
    case Stage::Crystal: {
      uint32_t khz = 0;
      if (ParseU32(line, &khz) && khz > 0) {
        Send(isp::kOk);
        stage_ = Stage::Command;
        echo_ = true;
        events_.push_back("sync " + line);
      } else {
        stage_ = Stage::Autobaud;
      }
      break;
    }
    case Stage::Command:
      OnCommand(line);
      break;
    case Stage::WriteData:
      OnWriteLine(line);
      break;
    case Stage::ReadWait:
      OnReadReply(line);
      break;
    default:
      break;
  }
}

bool IspRom::RamRange(uint32_t address, uint32_t count, bool userOnly) const {
  const uint64_t lo = userOnly ? kRamUserBase : kRamBase;
  const uint64_t end = static_cast<uint64_t>(address) + count;
  return address >= lo && end <= static_cast<uint64_t>(kRamBase) + kRamSize;
}

uint8_t* IspRom::Memory(uint32_t address, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(address) + count;
  if (end <= isp::kFlashSize) return flash_.data() + address;
  if (RamRange(address, count, false)) return ram_.data() + (address - kRamBase);
  return nullptr;
}

void IspRom::OnCommand(const std::string& line) {
  if (line.empty()) return;
  commands_.push_back(line);
  Faults& f = config_.faults;
  const char letter = line[0];
  if (f.garbageReplies > 0) {
    --f.garbageReplies;
    Send(std::string("\x7f?#\x01 zz\r\n", 9));
    return;
  }
  if (f.errorCommand == letter && f.errorTimes != 0) {
    if (f.errorTimes > 0) --f.errorTimes;
    SendCode(static_cast<uint32_t>(f.errorCode));
    return;
  }
  const std::vector<std::string> words = Split(line.substr(1));
  std::vector<uint32_t> a;
  for (const auto& w : words) {
    uint32_t v = 0;
    if (ParseU32(w, &v)) a.push_back(v);
  }
  const bool numeric = a.size() == words.size();
  auto want = [&](size_t n) { return numeric && a.size() == n; };

  switch (letter) {
    case 'U':
      if (!want(1)) return SendCode(isp::PARAM_ERROR);
      if (a[0] != isp::kUnlockCode) return SendCode(isp::INVALID_CODE);
      unlocked_ = true;
      return SendCode(isp::CMD_SUCCESS);
    case 'A':
      if (!want(1) || a[0] > 1) return SendCode(isp::PARAM_ERROR);
      echo_ = a[0] == 1;
      return SendCode(isp::CMD_SUCCESS);
    case 'B': {
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      bool ok = false;
      for (uint32_t r : rates) ok |= r == a[0];
      if (!ok) return SendCode(isp::INVALID_BAUD_RATE);
      if (a[1] != 1 && a[1] != 2) return SendCode(isp::INVALID_STOP_BIT);
      return SendCode(isp::CMD_SUCCESS);
    }
    case 'P':
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      if (a[0] > a[1] || a[1] >= isp::kSectorCount) return SendCode(isp::INVALID_SECTOR);
      for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
      return SendCode(isp::CMD_SUCCESS);
    case 'E': {
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      if (!unlocked_) return SendCode(isp::CMD_LOCKED);
      if (a[0] > a[1] || a[1] >= isp::kSectorCount) return SendCode(isp::INVALID_SECTOR);
      for (uint32_t s = a[0]; s <= a[1]; ++s) {
        if (!prepared_[s]) return SendCode(isp::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
      }
      for (uint32_t s = a[0]; s <= a[1]; ++s) {
        const auto& sec = isp::kSectors[s];
        std::fill(flash_.begin() + sec.start, flash_.begin() + sec.start + sec.size, 0xFF);
      }
      for (bool& p : prepared_) p = false;
      events_.push_back("erase " + std::to_string(a[0]) + " " + std::to_string(a[1]));
      return SendCode(isp::CMD_SUCCESS);
    }
    case 'I': {
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      if (a[0] > a[1] || a[1] >= isp::kSectorCount) return SendCode(isp::INVALID_SECTOR);
      const uint32_t from = isp::kSectors[a[0]].start;
      const uint32_t to = isp::kSectors[a[1]].start + isp::kSectors[a[1]].size;
      for (uint32_t i = from; i < to; i += 4) {
        if (flash_[i] != 0xFF || flash_[i + 1] != 0xFF || flash_[i + 2] != 0xFF || flash_[i + 3] != 0xFF) {
          SendCode(isp::SECTOR_NOT_BLANK);
          const uint32_t word = flash_[i] | flash_[i + 1] << 8 | flash_[i + 2] << 16 | static_cast<uint32_t>(flash_[i + 3]) << 24;
          Send(std::to_string(i) + "\r\n" + std::to_string(word) + "\r\n");
          return;
        }
      }
      return SendCode(isp::CMD_SUCCESS);
    }
    case 'W':
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      if (a[0] % 4 != 0) return SendCode(isp::ADDR_ERROR);
      if (a[1] == 0 || a[1] % 4 != 0) return SendCode(isp::COUNT_ERROR);
      if (!RamRange(a[0], a[1], true)) return SendCode(isp::ADDR_NOT_MAPPED);
      SendCode(isp::CMD_SUCCESS);
      stage_ = Stage::WriteData;
      xferAddress_ = a[0];
      xferCount_ = a[1];
      xferAcked_ = 0;
      group_.clear();
      groupLines_ = 0;
      expectChecksum_ = false;
      return;
    case 'R':
      if (!want(2)) return SendCode(isp::PARAM_ERROR);
      if (a[0] % 4 != 0) return SendCode(isp::ADDR_ERROR);
      if (a[1] == 0 || a[1] % 4 != 0) return SendCode(isp::COUNT_ERROR);
      if (Memory(a[0], a[1]) == nullptr) return SendCode(isp::ADDR_NOT_MAPPED);
      SendCode(isp::CMD_SUCCESS);
      stage_ = Stage::ReadWait;
      xferAddress_ = a[0];
      xferCount_ = a[1];
      xferAcked_ = 0;
      SendReadGroup();
      return;
    case 'C': {
      if (!want(3)) return SendCode(isp::PARAM_ERROR);
      if (!unlocked_) return SendCode(isp::CMD_LOCKED);
      const uint32_t dst = a[0], src = a[1], n = a[2];
      if (dst % isp::kCopyAlignment != 0) return SendCode(isp::DST_ADDR_ERROR);
      if (static_cast<uint64_t>(dst) + n > isp::kFlashSize) return SendCode(isp::DST_ADDR_NOT_MAPPED);
      if (src % 4 != 0) return SendCode(isp::SRC_ADDR_ERROR);
      if (!RamRange(src, n, true)) return SendCode(isp::SRC_ADDR_NOT_MAPPED);
      bool sizeOk = false;
      for (uint32_t s : isp::kCopySizes) sizeOk |= s == n;
      if (!sizeOk) return SendCode(isp::COUNT_ERROR);
      for (uint32_t s = SectorOf(dst); s <= SectorOf(dst + n - 1); ++s) {
        if (!prepared_[s]) return SendCode(isp::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
      }
      // NOR flash: programming can only clear bits.
      for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= ram_[src - kRamBase + i];
      for (bool& p : prepared_) p = false;
      events_.push_back("copy " + std::to_string(dst) + " " + std::to_string(src) + " " + std::to_string(n));
      return SendCode(isp::CMD_SUCCESS);
    }
    case 'G': {
      if (words.size() != 2) return SendCode(isp::PARAM_ERROR);
      uint32_t address = 0;
      if (!ParseU32(words[0], &address)) return SendCode(isp::PARAM_ERROR);
      if (!unlocked_) return SendCode(isp::CMD_LOCKED);
      if (words[1] != "T") return SendCode(isp::PARAM_ERROR);
      if (Memory(address, 4) == nullptr) return SendCode(isp::ADDR_NOT_MAPPED);
      SendCode(isp::CMD_SUCCESS);
      jumped_ = address;
      stage_ = Stage::Running;
      char text[32];
      std::snprintf(text, sizeof text, "go 0x%08X", address);
      events_.push_back(text);
      return;
    }
    case 'N':
      SendCode(isp::CMD_SUCCESS);
      for (uint32_t w : config_.serial) Send(std::to_string(w) + "\r\n");
      return;
    case 'J':
      SendCode(isp::CMD_SUCCESS);
      Send(std::to_string(config_.partId) + "\r\n");
      return;
    case 'K':
      SendCode(isp::CMD_SUCCESS);
      Send(std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n");
      return;
    default:
      return SendCode(isp::INVALID_COMMAND);
  }
}

void IspRom::OnWriteLine(const std::string& line) {
  if (expectChecksum_) {
    uint32_t sum = 0;
    const bool parsed = ParseU32(line, &sum);
    uint32_t actual = 0;
    for (uint8_t b : group_) actual += b;
    Faults& f = config_.faults;
    if (f.resendWrites > 0 || !parsed || sum != actual) {
      if (f.resendWrites > 0) --f.resendWrites;
      ++resendsSent_;
      Send(isp::kResend);
    } else {
      std::copy(group_.begin(), group_.end(), ram_.begin() + (xferAddress_ - kRamBase + xferAcked_));
      xferAcked_ += static_cast<uint32_t>(group_.size());
      Send(isp::kOk);
    }
    group_.clear();
    groupLines_ = 0;
    expectChecksum_ = false;
    if (xferAcked_ >= xferCount_) {
      stage_ = Stage::Command;
      events_.push_back("write " + std::to_string(xferAddress_) + " " + std::to_string(xferCount_));
    }
    return;
  }
  std::vector<uint8_t> bytes;
  UuDecodeLine(line, bytes);
  const size_t room = xferCount_ - xferAcked_ - group_.size();
  if (bytes.size() > room) bytes.resize(room);
  group_.insert(group_.end(), bytes.begin(), bytes.end());
  ++groupLines_;
  if (groupLines_ == isp::kLinesPerChecksum || xferAcked_ + group_.size() >= xferCount_) expectChecksum_ = true;
}

void IspRom::SendReadGroup() {
  const uint8_t* mem = Memory(xferAddress_, xferCount_);
  group_.clear();
  uint32_t offset = xferAcked_;
  const bool corrupt = config_.faults.corruptReads > 0;
  if (corrupt) --config_.faults.corruptReads;
  for (size_t line = 0; line < isp::kLinesPerChecksum && offset < xferCount_; ++line) {
    const size_t n = std::min<size_t>(isp::kBytesPerLine, xferCount_ - offset);
    std::vector<uint8_t> chunk(mem + offset, mem + offset + n);
    group_.insert(group_.end(), chunk.begin(), chunk.end());
    if (corrupt && line == 0) chunk[0] ^= 0x01;
    Send(UuEncodeLine(chunk.data(), n) + "\r\n");
    offset += static_cast<uint32_t>(n);
  }
  uint32_t sum = 0;
  for (uint8_t b : group_) sum += b;
  Send(std::to_string(sum) + "\r\n");
}

void IspRom::OnReadReply(const std::string& line) {
  if (line == "OK") {
    xferAcked_ += static_cast<uint32_t>(group_.size());
    if (xferAcked_ >= xferCount_) {
      stage_ = Stage::Command;
      return;
    }
    SendReadGroup();
  } else if (line == "RESEND") {
    SendReadGroup();
  } else {
    stage_ = Stage::Command;
  }
}

}  // namespace lpcsim
