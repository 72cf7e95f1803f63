// Pure helpers of the Serial Download Protocol client: command and data
// packets, and the response word of a reply on either transport.
//
// No I/O, no state; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdp {

// A 17-byte command packet: report ID 1, then the 16-byte command with its
// fields big-endian and every other byte 0.
std::vector<uint8_t> CommandPacket(uint16_t type, uint32_t address, uint8_t format, uint32_t count);

// Data packet i of an image: report ID 2 followed by image bytes
// [i * 1024, min(size, (i + 1) * 1024)). Empty when i is past the end.
std::vector<uint8_t> DataPacket(const std::vector<uint8_t>& image, size_t index);
// Number of data packets an image of `size` bytes needs.
size_t DataPacketCount(size_t size);

// The response word of a HID reply: only a reply of exactly 70 bytes (the
// 5-byte security-mode report and a 65-byte response report) has one, at
// bytes 6..9 plus offset, least significant first. OR-ed into *value.
// False for any other length or an offset above 15.
bool HidResponseWord(const std::vector<uint8_t>& reply, unsigned offset, uint32_t* value);

// The response word of a serial reply: at least (offset + 2) * 4 bytes, the
// word at bytes 4..7 plus offset, after the 4-byte security-mode word.
// OR-ed into *value. False when too short or offset above 15.
bool SerialResponseWord(const std::vector<uint8_t>& reply, unsigned offset, uint32_t* value);

// Parsed command, for the simulator and tests. False unless 16 bytes.
struct Command {
  uint16_t type = 0;
  uint32_t address = 0;
  uint8_t format = 0;
  uint32_t count = 0;
  uint32_t data = 0;
};
bool ParseCommand(const uint8_t* bytes, size_t size, Command* out);

}  // namespace sdp
