// Wire constants of the i.MX boot ROM's Serial Download Protocol, as the
// simulated ROM reads them: commands, reports, status words, and the image
// structures (IVT, DCD) the ROM interprets. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imxsim::wire {

// A command is 16 bytes: type (2, both bytes equal), address (4), format (1),
// data count (4), data (4), reserved (1); multi-byte fields big-endian.
inline constexpr size_t kCommandSize = 16;

// Command types.
inline constexpr uint16_t kReadRegister = 0x0101;
inline constexpr uint16_t kWriteRegister = 0x0202;
inline constexpr uint16_t kWriteFile = 0x0404;
inline constexpr uint16_t kErrorStatus = 0x0505;
inline constexpr uint16_t kDcdWrite = 0x0A0A;
inline constexpr uint16_t kJumpAddress = 0x0B0B;
inline constexpr uint16_t kSkipDcdHeader = 0x0C0C;

// Access widths in the format byte of READ_REGISTER and WRITE_REGISTER.
inline constexpr uint8_t kFormat8 = 0x08;
inline constexpr uint8_t kFormat16 = 0x10;
inline constexpr uint8_t kFormat32 = 0x20;

// USB HID report IDs: host to ROM command and data, ROM to host security mode
// and response. A response report carries up to 64 bytes after its ID.
inline constexpr uint8_t kReportCommand = 1;
inline constexpr uint8_t kReportData = 2;
inline constexpr uint8_t kReportHabMode = 3;
inline constexpr uint8_t kReportResponse = 4;
inline constexpr size_t kHidCommandReport = 1 + kCommandSize;
inline constexpr size_t kHidMaxData = 1024;
inline constexpr size_t kHidResponseBytes = 64;

// Serial line: the host opens with this key and the ROM echoes it back.
inline constexpr uint8_t kAssociationKey[4] = {0x23, 0x45, 0x45, 0x23};

// Security mode words, sent ahead of every answer.
inline constexpr uint32_t kHabOpen = 0x56787856;
inline constexpr uint32_t kHabClosed = 0x12343412;

// Status words.
inline constexpr uint32_t kStatusOk = 0xF0F0F0F0;
inline constexpr uint32_t kWriteComplete = 0x88888888;
inline constexpr uint32_t kRegisterWritten = 0x128A8A12;
inline constexpr uint32_t kDcdSkipped = 0x900DD009;
inline constexpr uint32_t kJumpFailed = 0x33333333;

// Image vector table: tag, big-endian length, version; then 32-bit
// little-endian entry, reserved, DCD pointer, boot data pointer, self, CSF.
inline constexpr uint8_t kIvtTag = 0xD1;
inline constexpr size_t kIvtSize = 32;
inline constexpr size_t kIvtEntry = 4;
inline constexpr size_t kIvtDcd = 12;
inline constexpr size_t kIvtSelf = 20;

// Device configuration data: header (tag, big-endian length, version), then
// commands each with a header (tag, big-endian length, parameter) and
// big-endian words.
inline constexpr uint8_t kDcdTag = 0xD2;
inline constexpr uint8_t kDcdWriteData = 0xCC;
inline constexpr uint8_t kDcdCheckData = 0xCF;
inline constexpr uint8_t kDcdNop = 0xC0;
inline constexpr uint8_t kDcdUnlock = 0xB2;
// Parameter bits of write and check commands: width in bytes (1, 2, 4) in
// bits 0-2; bit 3 mask mode, bit 4 set (write: clear or set the masked bits;
// check: wait for the masked bits clear or set).
inline constexpr uint8_t kDcdWidthMask = 0x07;
inline constexpr uint8_t kDcdMaskFlag = 0x08;
inline constexpr uint8_t kDcdSetFlag = 0x10;
// Largest DCD the ROM takes.
inline constexpr uint32_t kDcdMaxSize = 1768;

// Registers holding the processor's unique ID, low then high word.
inline constexpr uint32_t kUniqueIdLow = 0x401F4410;
inline constexpr uint32_t kUniqueIdHigh = 0x401F4420;

}  // namespace imxsim::wire
