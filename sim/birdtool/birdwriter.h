// Building and reading BIRD firmware files in memory.
//
// The shipped Updater only reads BIRD files; this library makes them for the
// birdtool program, tests, simulators and benchmarks.
//
// File format (all multi-byte fields big-endian):
//
//   offset 0  4 bytes  signature "bird"
//   offset 4  2 bytes  format version, both bytes non-zero (current: 01 01)
//   offset 6  rest     one zlib stream (zlib wrapper, as zlib's compress())
//
// Inflated content:
//
//   4 bytes   block count
//   blocks    back to back, each: 1 byte type (bits 0-4) and flags (bits
//             5-7), 4 bytes length, `length` bytes of block data
//   4 bytes   file checksum
//
// Block types and their data:
//
//   0 loader         4-byte load address, then the loader image
//   1 firmware       4-byte load address, then the firmware image
//   2 serial offsets 4-byte address of the serial-number word, 4-byte address
//                    of the USB serial-number string descriptor (0 = none)
//   4 info           64 bytes of space-padded ASCII: build number (0, 16),
//                    version (16, 16), serial number as 8 hex digits (32, 8),
//                    free text shown in listings (40, 8; this library writes
//                    "GENERIC " for generic images), model name (48, 16)
//   5 loader start   4-byte start address of the recovery loader
//
// File checksum: the CRC-32 of zlib's crc32() (IEEE 802.3 polynomial,
// initial value 0) over every content byte that precedes it, that is the
// block count and all blocks. Readers of the Updater log it without checking;
// birdtool info checks it.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace birdwriter {

using Bytes = std::vector<uint8_t>;

enum BlockType : uint8_t {
  LOADER = 0,
  FIRMWARE = 1,
  SERIAL_OFFSETS = 2,
  INFO = 4,
  LOADER_START = 5,
};

struct Block {
  uint8_t type = 0;   // 0..31
  uint8_t flags = 0;  // 0..7
  Bytes data;         // block data as stored, load address included
};

struct Info {
  uint32_t build = 0;
  std::string version;  // at most 15 characters are read back
  uint32_t serial = 0;
  bool generic = false;  // serial field 00000000, free text "GENERIC "
  std::string model;
};

Block LoaderBlock(uint32_t address, const Bytes& image, uint8_t flags = 0);
Block FirmwareBlock(uint32_t address, const Bytes& image, uint8_t flags = 0);
Block SerialOffsetBlock(uint32_t serialAddress, uint32_t descriptorAddress);
Block InfoBlock(const Info& info);
Block LoaderStartBlock(uint32_t address);

uint32_t Checksum(const uint8_t* bytes, size_t length);

// A firmware image scrambled for one processor, as recovery images for LPC
// modules are shipped: each byte is XORed with the key byte at its position
// modulo 16 (the four words most significant byte first) and with the
// previous plain byte. The Updater's DecodeFirmwareBlocks undoes it.
Bytes Scramble(const Bytes& image, const uint32_t keyWords[4]);

// Block count, blocks and checksum. `declaredCount` < 0 writes the real
// count; tests pass another value to make inconsistent files.
Bytes Content(const std::vector<Block>& blocks, long long declaredCount = -1);
// Header and zlib stream around a content.
Bytes Wrap(const Bytes& content, uint8_t version0 = 0x01, uint8_t version1 = 0x01);
// Wrap(Content(blocks)).
Bytes Pack(const std::vector<Block>& blocks);

// A file read back without any size limit (for listings and unpacking).
struct Parsed {
  uint32_t signature = 0;
  uint8_t version[2] = {0, 0};
  uint32_t declaredCount = 0;
  std::vector<Block> blocks;
  uint32_t checksum = 0;         // as stored
  uint32_t computedChecksum = 0;  // over the bytes that precede it
  size_t trailing = 0;            // content bytes after the checksum
};
// False with `error` set when the header is short, the stream does not
// inflate or a block runs past the content.
bool Parse(const Bytes& file, Parsed& out, std::string& error);

bool ReadFile(const std::string& path, Bytes& out);
bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace birdwriter
