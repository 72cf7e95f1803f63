/*
 * Builds, packs and reads BIRD files entirely in memory. The block constructors return Block
 * values whose data already holds big-endian addresses. Content serialises the blocks with a
 * count, a type/flag byte and a length each, plus a CRC-32 trailer. Wrap prefixes the signature
 * and version and zlib-compresses that content. Parse reverses Wrap and Content without judging
 * the signature, version or checksum, leaving those comparisons to the caller. ReadFile and
 * WriteFile move whole byte vectors to and from disk.
 */
#include "sim/birdtool/birdwriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace birdwriter {

namespace {

// Appends most significant byte first: 0x12345678 pushes 12 34 56 78.
void _put32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The caller guarantees four readable bytes at p.
uint32_t _get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Data is the 4-byte address followed by the image, so address 0x1000 with a 3-byte image gives 7
// bytes.
Block _image_block(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags) {
  Block b{type, flags, {}};
  b.data.reserve(4 + image.size());
  _put32(b.data, address);
  b.data.insert(b.data.end(), image.begin(), image.end());
  return b;
}

// Left-aligned, space-padded, cut to the width.
void _field(Bytes& out, size_t offset, size_t width, const std::string& text) {
  // Only copies characters: padding comes from the caller's buffer being prefilled with spaces,
  // and out must already hold offset + width bytes.
  for (size_t i = 0; i < width && i < text.size(); i++) out[offset + i] = uint8_t(text[i]);
}

}  // namespace

Block LoaderBlock(uint32_t address, const Bytes& image, uint8_t flags) {
  return _image_block(LOADER, address, image, flags);
}

Block FirmwareBlock(uint32_t address, const Bytes& image, uint8_t flags) {
  return _image_block(FIRMWARE, address, image, flags);
}

Bytes Scramble(const Bytes& image, const uint32_t keyWords[4]) {
  uint8_t key[16];
  // Words are split most significant byte first: keyWords[0] = 0x11223344 gives key[0..3] = 11 22
  // 33 44.
  for (int i = 0; i < 16; i++) key[i] = uint8_t(keyWords[i / 4] >> (24 - 8 * (i % 4)));
  Bytes out(image.size());
  uint8_t chain = 0;
  for (size_t i = 0; i < image.size(); i++) {
    out[i] = uint8_t(image[i] ^ key[i % 16] ^ chain);
    // Chaining uses the plain byte, so out[1] = image[1] ^ key[1] ^ image[0], while out[0] uses
    // chain 0. An empty image gives an empty result.
    chain = image[i];
  }
  return out;
}

Block SerialOffsetBlock(uint32_t serialAddress, uint32_t descriptorAddress) {
  Block b{SERIAL_OFFSETS, 0, {}};
  _put32(b.data, serialAddress);
  _put32(b.data, descriptorAddress);
  return b;
}

Block InfoBlock(const Info& info) {
  Block b{INFO, 0, Bytes(64, ' ')};
  char serial[9];
  // Generic images store 00000000 whatever serial holds; nine bytes fit eight hex digits plus the
  // terminator.
  std::snprintf(serial, sizeof serial, "%08X", info.generic ? 0u : info.serial);
  // The decimal text of a uint32_t is at most 10 digits, so it always fits in the 16-byte field.
  _field(b.data, 0, 16, std::to_string(info.build));
  _field(b.data, 16, 16, info.version);
  _field(b.data, 32, 8, serial);
  // Non-generic images leave this field as spaces.
  _field(b.data, 40, 8, info.generic ? "GENERIC " : "");
  _field(b.data, 48, 16, info.model);
  return b;
}

Block LoaderStartBlock(uint32_t address) {
  Block b{LOADER_START, 0, {}};
  _put32(b.data, address);
  return b;
}

uint32_t Checksum(const uint8_t* bytes, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    // zlib's crc32 takes a uInt length, so input is fed in pieces of at most 1 GiB; an empty input
    // returns the initial CRC.
    const uInt chunk = length > (1u << 30) ? (1u << 30) : uInt(length);
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    length -= chunk;
  }
  return uint32_t(crc);
}

Bytes Content(const std::vector<Block>& blocks, long long declaredCount) {
  Bytes out;
  // The 8 bytes are the count and the checksum; each block adds a 5-byte header.
  size_t total = 8;
  for (const Block& b : blocks) total += 5 + b.data.size();
  out.reserve(total);
  _put32(out, declaredCount < 0 ? uint32_t(blocks.size()) : uint32_t(declaredCount));
  for (const Block& b : blocks) {
    // Type 1 with flags 2 gives 0x41; bits beyond 5 of type and 3 of flags are dropped.
    out.push_back(uint8_t((b.type & 0x1F) | ((b.flags & 0x07) << 5)));
    _put32(out, uint32_t(b.data.size()));
    out.insert(out.end(), b.data.begin(), b.data.end());
  }
  // The checksum covers every byte appended so far, which is everything before itself.
  _put32(out, Checksum(out.data(), out.size()));
  return out;
}

Bytes Wrap(const Bytes& content, uint8_t version0, uint8_t version1) {
  // compressBound gives the worst-case size; compress2 overwrites capacity with the real length,
  // which the resize then keeps.
  uLongf capacity = compressBound(uLong(content.size()));
  Bytes out(6 + capacity);
  std::memcpy(out.data(), "bird", 4);
  out[4] = version0;
  out[5] = version1;
  if (compress2(out.data() + 6, &capacity, content.data(), uLong(content.size()), Z_BEST_COMPRESSION) != Z_OK) {
    // An empty vector is the only failure signal callers can test.
    return Bytes();
  }
  out.resize(6 + capacity);
  return out;
}

Bytes Pack(const std::vector<Block>& blocks) { return Wrap(Content(blocks)); }

bool Parse(const Bytes& file, Parsed& out, std::string& error) {
  // Resetting first means a failed parse leaves no blocks from an earlier call.
  out = Parsed();
  if (file.size() < 6) {
    error = "shorter than the 6-byte header";
    return false;
  }
  out.signature = _get32(file.data());
  out.version[0] = file[4];
  out.version[1] = file[5];

  Bytes content;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    error = "zlib initialisation failed";
    return false;
  }
  zs.next_in = const_cast<Bytef*>(file.data() + 6);
  zs.avail_in = uInt(file.size() - 6);
  int rc = Z_OK;
  uint8_t chunk[65536];
  // Inflates in 64 KiB pieces until Z_STREAM_END or an error. Z_BUF_ERROR with no input left means
  // a truncated stream, which fails the check below; bytes after the end of the zlib stream are
  // ignored.
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    content.insert(content.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error = "compressed content does not inflate (zlib " + std::to_string(rc) + ")";
    return false;
  }

  if (content.size() < 8) {
    error = "content shorter than block count and checksum";
    return false;
  }
  out.declaredCount = _get32(content.data());
  size_t pos = 4;
  // More than 4 bytes left means a block header can follow; exactly 4 is the checksum. An 8-byte
  // content therefore has no blocks. The declared count plays no part here.
  while (content.size() - pos > 4) {
    const uint32_t length = _get32(&content[pos + 1]);
    // Comparing by subtraction keeps pos + 5 + length from overflowing; the loop condition
    // guarantees at least 5 bytes remain.
    if (length > content.size() - pos - 5) {
      error = "block " + std::to_string(out.blocks.size()) + " runs past the content";
      return false;
    }
    Block b;
    b.type = content[pos] & 0x1F;
    b.flags = content[pos] >> 5;
    b.data.assign(content.begin() + long(pos) + 5, content.begin() + long(pos) + 5 + long(length));
    out.blocks.push_back(std::move(b));
    pos += 5 + length;
  }
  if (content.size() - pos < 4) {
    error = "no room for the file checksum";
    return false;
  }
  out.checksum = _get32(&content[pos]);
  // Covers the same range Content checksummed, so an untouched file matches.
  out.computedChecksum = Checksum(content.data(), pos);
  out.trailing = content.size() - pos - 4;
  return true;
}

bool ReadFile(const std::string& path, Bytes& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // out is cleared only after the open succeeds; a read error still returns false.
  out.clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + got);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // An empty vector writes an empty file without calling fwrite. The fclose result counts too,
  // since buffered write errors can surface only on close.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace birdwriter
