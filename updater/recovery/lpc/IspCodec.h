// Pure helpers of the ISP client: line-rate choice, wait times, uuencoding,
// checksums, copy sizes, sector numbers and the reading of reply lines.
//
// No I/O and no state: every function may be called from any thread. The
// two line assemblers hold only the line being read; one per reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isp {

// Index into kRates of the smallest rate at least `requested` (0 gives index
// 0); above the fastest rate the fallback index.
int RateIndexFor(uint32_t requested);

// Milliseconds to move count + 2 characters of 9 bits at `rate`, plus one; 1
// for a rate of 0.
uint32_t WaitTimeMs(uint32_t count, uint32_t rate);

// One uuencoded character: the low six bits plus 0x20, 0 written as '`'.
char UuChar(uint32_t value);

// Encodes min(n, kBytesPerLine) bytes as one line (length character, four
// characters per three bytes, missing bytes taken as 0) followed by a zero.
// `out` must hold kMaxEncodedLine + 1 characters. Returns the bytes taken.
size_t UuEncode(char* out, const uint8_t* data, size_t n);

// Decodes one uuencoded line of `length` characters into `buffer`. The byte
// count comes from the length character; when it exceeds `capacity` nothing
// is decoded and 0 is returned. Never writes more than the count, so a
// buffer of exactly count bytes is enough. A line that ends before the count
// is reached sets *shortLine (when given) and returns the bytes decoded.
size_t UuDecode(uint8_t* buffer, size_t capacity, const char* line, size_t length, bool* shortLine = nullptr);

// Byte sum as unsigned values, in 32 bits.
uint32_t Sum(const uint8_t* data, size_t count);

// The copy size for n bytes: the smallest of 256, 512, 1024, 4096 that holds
// n, or n itself when it is above 4096 (the caller logs and refuses).
uint32_t CopyLength(uint32_t n);

// Sector holding `address`; 30 outside the flash.
uint32_t SectorFromAddress(uint32_t address);

// Position of the return-code character in a reply line of `count` bytes:
// with echo on and more than two bytes, the one before the final CR LF (the
// echoed command may precede it); otherwise the first.
size_t ErrorIndex(size_t count, bool echo);

// Name of the return code written in `line` (base from its prefix: 0x hex,
// leading 0 octal, else decimal); "Unknown error" outside 0..20.
const char* ErrorText(const char* line);

// Whether `text` is a number the base-prefix rules accept as a whole line
// (digits, optionally followed by CR LF). Used by the simulator and tests.
bool ParseNumber(const char* text, size_t length, uint64_t* value);

// Assembles one reply line the way the client polls for it: a line feed
// before anything is stored is dropped (the echoed end of the command), every
// other byte is stored, and the line ends at CR LF or when size - 1 bytes are
// stored. Never stores more than size - 1 bytes.
class LineAssembler {
 public:
  enum class Step { Stored, Dropped, Done };
  explicit LineAssembler(size_t size) : limit_(size == 0 ? 0 : size - 1), complete_(limit_ == 0) {}
  // Feeds one byte; Done once the line is complete (the byte was stored).
  Step Feed(uint8_t byte, uint8_t* buffer);
  bool Complete() const { return complete_; }
  bool Terminated() const { return terminated_; }
  size_t Count() const { return count_; }

 private:
  size_t limit_;
  size_t count_ = 0;
  bool complete_ = false;
  bool terminated_ = false;
};

// Assembles a synchronisation or echo reply: leading CR and LF are dropped,
// zero bytes are dropped while fewer than three bytes are stored (line noise
// after autobaud), the reply ends at CR LF or at `limit` bytes. Never stores
// more than `limit` bytes.
class ResponseAssembler {
 public:
  enum class Step { Stored, DroppedLf, DroppedCr, DroppedZero, Done };
  explicit ResponseAssembler(size_t limit) : limit_(limit), complete_(limit == 0) {}
  Step Feed(uint8_t byte, uint8_t* buffer);
  bool Complete() const { return complete_; }
  size_t Count() const { return count_; }

 private:
  size_t limit_;
  size_t count_ = 0;
  bool complete_ = false;
};

}  // namespace isp
