/*
 * Implements the ISP codec helpers as pure functions over caller buffers, plus two byte-at-a-time
 * assemblers whose only state is the count and completion flags of the line in progress. Rates,
 * copy sizes and sectors come from the tables in IspProtocol.h, and each lookup scans its table in
 * order and takes the first match.
 */
#include "recovery/lpc/IspCodec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "recovery/lpc/IspProtocol.h"

namespace isp {

int RateIndexFor(uint32_t requested) {
  // Rates are scanned in ascending order, so the first one not below the request is the smallest
  // that fits: 2401 gives index 1 (4800).
  for (int i = 0; i < kRateCount; ++i) {
    if (kRates[i] >= requested) return i;
  }
  return kFallbackRateIndex;
}

uint32_t WaitTimeMs(uint32_t count, uint32_t rate) {
  if (rate == 0) return 1;
  // 9000 is 9 bits times 1000 ms, and 18000 adds the two extra characters; the division truncates,
  // hence the +1: 14 characters at 9600 give 144000 / 9600 = 15, so 16 ms.
  return (count * 9000u + 18000u) / rate + 1u;
}

char UuChar(uint32_t value) {
  const uint32_t v = value & 0x3F;
  return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

size_t UuEncode(char* out, const uint8_t* data, size_t n) {
  if (n > kBytesPerLine) n = kBytesPerLine;
  size_t o = 0;
  // The length character counts data bytes, not characters: 3 bytes give '#'.
  out[o++] = UuChar(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = data[i];
    // Bytes past n in the last group are taken as 0, so the line always holds whole four-character
    // groups: 45 bytes give 1 + 15 * 4 = 61 characters.
    const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out[o++] = UuChar(group >> 18);
    out[o++] = UuChar(group >> 12);
    out[o++] = UuChar(group >> 6);
    out[o++] = UuChar(group);
  }
  out[o] = '\0';
  return n;
}

size_t UuDecode(uint8_t* buffer, size_t capacity, const char* line, size_t length, bool* shortLine) {
  if (shortLine != nullptr) *shortLine = false;
  if (line == nullptr || length == 0) {
    if (shortLine != nullptr) *shortLine = true;
    return 0;
  }
  // Subtracting 0x20 and masking maps '`' (0x60) back to 0, the inverse of UuChar; the count can
  // reach 63, more than one encoded line carries.
  const size_t count = (static_cast<uint8_t>(line[0]) - 0x20u) & 0x3Fu;
  // A refused decode returns 0 with *shortLine left false, which tells it apart from an empty
  // line.
  if (capacity < count || (count > 0 && buffer == nullptr)) return 0;
  size_t produced = 0;
  size_t pos = 1;
  while (produced < count) {
    // The next group needs four whole characters; a partial group is never decoded.
    if (pos + 4 > length) {
      if (shortLine != nullptr) *shortLine = true;
      break;
    }
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) group = (group << 6) | ((static_cast<uint8_t>(line[pos + k]) - 0x20u) & 0x3Fu);
    pos += 4;
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    // The last group may carry padding: only the counted bytes are written.
    for (int k = 0; k < 3 && produced < count; ++k) buffer[produced++] = bytes[k];
  }
  return produced;
}

uint32_t Sum(const uint8_t* data, size_t count) {
  uint32_t s = 0;
  for (size_t i = 0; i < count; ++i) s += data[i];
  return s;
}

uint32_t CopyLength(uint32_t n) {
  for (uint32_t size : kCopySizes) {
    if (n <= size) return size;
  }
  return n;
}

uint32_t SectorFromAddress(uint32_t address) {
  for (const Sector& s : kSectors) {
    // The size test skips the final entry of size 0, and comparing the offset from start avoids
    // computing start + size, which would overflow.
    if (s.size != 0 && address >= s.start && address - s.start < s.size) return s.number;
  }
  return kSectorCount;
}

size_t ErrorIndex(size_t count, bool echo) {
  if (echo && count > 2) return count - 3;
  return 0;
}

const char* ErrorText(const char* line) {
  if (line == nullptr) return kErrorText[kMaxError];
  errno = 0;
  // Base 0 lets strtoll follow the 0x and leading-0 prefixes; text without a leading number gives
  // 0 and so reads as CMD_SUCCESS, while overflow sets errno.
  const long long code = std::strtoll(line, nullptr, 0);
  if (errno != 0 || code < 0 || code > kMaxError) return kErrorText[kMaxError];
  return kErrorText[code];
}

bool ParseNumber(const char* text, size_t length, uint64_t* value) {
  // Only a trailing CR LF is stripped; the 24-character cap keeps the copy and its terminator
  // inside the 32-byte buffer.
  if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n') length -= 2;
  if (length == 0 || length > 24) return false;
  char copy[32];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // Requiring a digit first rejects signs and leading spaces that strtoull would otherwise accept.
  if (copy[0] < '0' || copy[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(copy, &end, 0);
  // end must reach the full length, so trailing text such as '12a' fails.
  if (errno != 0 || end != copy + length) return false;
  if (value != nullptr) *value = v;
  return true;
}

LineAssembler::Step LineAssembler::Feed(uint8_t byte, uint8_t* buffer) {
  if (complete_) return Step::Done;
  // Guards a limit of 0, which the constructor already marks complete.
  if (count_ >= limit_) {
    complete_ = true;
    return Step::Done;
  }
  // Only a line feed at count 0 is dropped; a lone LF later is stored, and only CR LF sets
  // terminated_.
  if (byte == '\n' && count_ == 0) return Step::Dropped;
  buffer[count_++] = byte;
  if (byte == '\n' && count_ >= 2 && buffer[count_ - 2] == '\r') terminated_ = true;
  if (terminated_ || count_ >= limit_) {
    complete_ = true;
    return Step::Done;
  }
  return Step::Stored;
}

ResponseAssembler::Step ResponseAssembler::Feed(uint8_t byte, uint8_t* buffer) {
  if (complete_ || count_ >= limit_) {
    complete_ = true;
    return Step::Done;
  }
  if (count_ == 0 && byte == '\n') return Step::DroppedLf;
  if (count_ == 0 && byte == '\r') return Step::DroppedCr;
  // Zeros are dropped only while fewer than three bytes are stored, so 'abc\0d' keeps its zero.
  if (count_ < 3 && byte == 0) return Step::DroppedZero;
  buffer[count_++] = byte;
  if ((byte == '\n' && count_ >= 2 && buffer[count_ - 2] == '\r') || count_ >= limit_) {
    complete_ = true;
    return Step::Done;
  }
  return Step::Stored;
}

}  // namespace isp
