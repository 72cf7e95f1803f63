// Wire constants of the LPC17xx boot ROM's in-system programming protocol,
// as the simulated ROM reads them: texts, control characters, return codes,
// transfer framing and the flash and RAM layout. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lpcsim::wire {

inline constexpr uint8_t kAutobaud = '?';
inline constexpr const char* kSynchronized = "Synchronized";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kResend = "RESEND";
inline constexpr const char* kLineEnd = "\r\n";
inline constexpr uint32_t kUnlockCode = 23130;

// Control characters: ESC abandons the command in progress; XON and XOFF
// are the host's flow control of the ROM's output and never command text.
inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;

// Data transfers: at most 45 bytes per uuencoded line, a decimal checksum
// after every 20 lines and after the last.
inline constexpr size_t kBytesPerLine = 45;
inline constexpr size_t kLinesPerChecksum = 20;

// Return codes.
enum ReturnCode : uint32_t {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
  COMPARE_ERROR = 10,
  BUSY = 11,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
  CODE_READ_PROTECTION_ENABLED = 19,
};

// Line rates the B command accepts.
inline constexpr uint32_t kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Flash of the 512 KB parts: sectors 0-15 of 4 KB, then 16-29 of 32 KB.
inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr uint32_t kSectorCount = 30;
inline constexpr uint32_t kSmallSectors = 16;
inline constexpr uint32_t kSmallSectorSize = 0x1000;
inline constexpr uint32_t kLargeSectorSize = 0x8000;

// Copy RAM to flash: destination aligned to 256, these byte counts.
inline constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
inline constexpr uint32_t kCopyAlignment = 256;

// Local RAM; the ROM works in the first 512 bytes, which W and C may not use.
inline constexpr uint32_t kRamBase = 0x10000000;
inline constexpr uint32_t kRamSize = 0x8000;
inline constexpr uint32_t kRamUserBase = 0x10000200;

}  // namespace lpcsim::wire
