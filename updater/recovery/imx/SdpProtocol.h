// Wire constants of the i.MX boot ROM's Serial Download Protocol, as far as
// the loader uses it. Shared by the host client and the boot ROM simulator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdp {

// Report IDs on USB HID: host to device command and data, device to host
// security mode and response.
inline constexpr uint8_t kReportCommand = 1;
inline constexpr uint8_t kReportData = 2;
inline constexpr uint8_t kReportHabMode = 3;
inline constexpr uint8_t kReportResponse = 4;

// Command types (both bytes the same).
inline constexpr uint16_t kReadRegister = 0x0101;
inline constexpr uint16_t kWriteFile = 0x0404;
inline constexpr uint16_t kErrorStatus = 0x0505;
inline constexpr uint16_t kJumpAddress = 0x0B0B;

inline constexpr uint8_t kFormat32 = 0x20;

// A command is 16 bytes; with the report ID in front a command packet is 17.
inline constexpr size_t kCommandSize = 16;
inline constexpr size_t kCommandPacketSize = 17;
// Image bytes per data packet.
inline constexpr size_t kDataChunk = 1024;

// HID replies: the security-mode report cut to 5 bytes, then a 65-byte
// response report.
inline constexpr size_t kHidReportBuffer = 65;
inline constexpr size_t kHidHabReport = 5;
inline constexpr size_t kHidReplySize = kHidHabReport + kHidReportBuffer;
inline constexpr size_t kHidWordOffset = 6;
// Serial replies: 4-byte security mode word, then the response word.
inline constexpr size_t kSerialWordOffset = 4;
inline constexpr unsigned kMaxWordOffset = 15;

// Status words.
inline constexpr uint32_t kWriteComplete = 0x88888888;
inline constexpr uint32_t kStatusOk = 0xF0F0F0F0;
inline constexpr uint32_t kHabOpen = 0x56787856;
inline constexpr uint32_t kHabClosed = 0x12343412;

// Registers holding the processor's unique ID (fingerprint), low then high.
inline constexpr uint32_t kFingerprintLow = 0x401F4410;
inline constexpr uint32_t kFingerprintHigh = 0x401F4420;

}  // namespace sdp
