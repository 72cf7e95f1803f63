// Wire constants of the LPC17xx boot ROM's in-system programming protocol.
//
// Shared by the host client (NXPSerialClass) and the boot ROM simulator, so
// both sides agree on the texts, the return codes and the flash layout.
// Constants only; nothing here has state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isp {

// Line rates the client may choose, by the serial stream's baud index.
inline constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
inline constexpr int kRateCount = 8;
// A request above the fastest rate falls back to this index (9600).
inline constexpr int kFallbackRateIndex = 2;

inline constexpr const char* kSyncRequest = "?";
inline constexpr const char* kSynchronized = "Synchronized\r\n";
inline constexpr const char* kOk = "OK\r\n";
inline constexpr const char* kResend = "RESEND\r\n";
inline constexpr uint32_t kUnlockCode = 23130;

// Data transfers: bytes per uuencoded line and lines per checksum group.
inline constexpr size_t kBytesPerLine = 45;
inline constexpr size_t kLinesPerChecksum = 20;
// Length character + 4 characters per 3 bytes, without line end.
inline constexpr size_t kMaxEncodedLine = 1 + (kBytesPerLine + 2) / 3 * 4;

// Return codes of the ISP commands.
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

// Names of the return codes by code; the last entry names every code outside
// the table.
inline constexpr int kMaxError = 20;
inline constexpr const char* kErrorText[kMaxError + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Flash sectors of the LPC17xx (512 KB parts): 16 of 4 KB, then 14 of 32 KB.
struct Sector {
  uint32_t start;
  uint32_t size;
  uint32_t number;
};
inline constexpr int kSectorCount = 30;
inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr Sector kSectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Sizes the copy command accepts.
inline constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
inline constexpr uint32_t kCopyAlignment = 256;

// On-chip RAM used as staging buffer for flash writes.
inline constexpr uint32_t kWriteAddress = 0x10001000;

}  // namespace isp
