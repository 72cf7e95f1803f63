/*
 * Loads BIRD firmware files into memory and prepares their images for sending. Load reads a
 * regular file whole, and LoadBytes splits off the six header bytes. DecompressData inflates the
 * rest into a bounded buffer that the object owns. ScanContent then walks that buffer into
 * BirdBlock entries that point into it and picks up the serial-number offsets. Problem judges
 * whether the result may be sent, the look-ups read the first info block, and the patch and
 * descramble methods change firmware images in place after a load.
 */
#include "store/BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "cli/Log.h"
#include "platform/aFile.h"

namespace {

// Only regular files are read: opening a pipe would wait for a writer for
// ever, and a device may never end.
bool _regular(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

uint32_t _be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t _le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void _put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The info fields are fixed-width text without a terminator.
std::string _field(const BirdBlock& info, uint32_t offset, uint32_t width) {
  // infoBlock only returns blocks of at least 64 bytes, and every field read here ends at or
  // before byte 64. strnlen stops at the first NUL inside the width, because a full-width field
  // has no terminator.
  const char* text = reinterpret_cast<const char*>(info.data + offset);
  return std::string(text, strnlen(text, width));
}

// True when [address, address + size) lies inside the image of `block`.
// 64-bit arithmetic: addresses near 4 GiB must not wrap into the image.
bool _in_image(const BirdBlock& block, uint32_t address, uint32_t size) {
  const uint64_t start = block.address;
  // Listed image blocks have a length of at least 4, so length - 4 does not wrap. For example,
  // address 0x1000 with length 0x104 covers 0x1000 up to 0x1100.
  const uint64_t end = start + (block.length - 4);
  return address >= start && uint64_t(address) + size <= end;
}

}  // namespace

BirdFile::BirdFile(const std::string& path_) {
  Result<BirdFile> opened = Open(path_);
  if (!opened) throw std::runtime_error(opened.reason());
  *this = std::move(*opened);
}

Result<BirdFile> BirdFile::Open(const std::string& path) {
  BirdFile file;
  file.path = path;
  if (!file.Load()) return Failure{"Failed to load bird data"};
  return file;
}

bool BirdFile::VerifyFile(const std::string& path) {
  aFileHandle file = _regular(path) ? aFile_Open(path.c_str(), aFileModeRead) : nullptr;
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  uint8_t header[HEADER_SIZE];
  size_t got = 0;
  const aErr err = aFile_Read(file, header, sizeof header, &got);
  aFile_Close(&file);
  return err == aErrNone && got == sizeof header && std::memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 &&
         header[4] != 0 && header[5] != 0;
}

bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  if (!aFile_Exists(path.c_str())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return false;
  }
  aFileHandle file = _regular(path) ? aFile_Open(path.c_str(), aFileModeRead) : nullptr;
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err, path.c_str());
    aFile_Close(&file);
    return false;
  }
  // A zero-byte file still gets a one-byte buffer. The read then yields 0 bytes, and LoadBytes
  // refuses that as too short.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size ? size : 1]);
  size_t got = 0;
  err = buffer ? aFile_Read(file, buffer.get(), size, &got) : aErrMemory;
  aFile_Close(&file);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path.c_str());
    return false;
  }
  if (got < size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), got,
             size);
    return false;
  }
  return LoadBytes(buffer.get(), got);
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length <= HEADER_SIZE) return false;
  signature = _be32(bytes);
  // The two version bytes are kept high byte first: header bytes 01 01 give 0x0101, which Problem
  // checks.
  version = (uint32_t(bytes[4]) << 8) | bytes[5];
  if (!DecompressData(bytes + HEADER_SIZE, length - HEADER_SIZE)) return false;
  // An inconsistent file still loads; the scan has logged what it found.
  ScanContent();
  return true;
}

bool BirdFile::ScanContent() {
  const bool exact = ScanBlocks(data.get(), dataSize);
  // Offsets are cleared before the search so that rescanning content without a serial-offset block
  // does not keep the previous addresses.
  serialNumberOffset = 0;
  descriptorOffset = 0;
  FindSerialNumberOffsets();
  hasSerialNumberBlock = !FindBlocks(SERIAL_OFFSET_BLOCK).empty();
  return exact;
}

bool BirdFile::DecompressData(const uint8_t* bytes, size_t length) {
  dataSize = 0;
  data.reset();
  // The output area is sized once; anything that inflates beyond it is
  // refused by zlib itself, so a small file cannot claim unbounded memory.
  if (length > UINT32_MAX / MAX_INFLATE_RATIO) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  // The guard above keeps this product within 32 bits, matching the uint32_t dataSize. For
  // example, 1000 compressed bytes may inflate to at most 8000.
  uLongf capacity = uLongf(length) * MAX_INFLATE_RATIO;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
  if (!out) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  // uncompress takes the capacity in and returns the inflated size in it. A stream larger than the
  // buffer fails with a code other than Z_OK instead of being cut short.
  const int rc = uncompress(out.get(), &capacity, bytes, uLong(length));
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    return false;
  }
  data = std::move(out);
  dataSize = uint32_t(capacity);
  return true;
}

bool BirdFile::ScanBlocks(uint8_t* content, uint32_t length) {
  blockCount = 0;
  blocks.clear();
  consistent = false;
  checksum = 0;
  if (content == nullptr || length < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(length) - 4);
    return false;
  }
  // Never sized from this count: a hostile file may declare billions.
  const uint32_t declared = _be32(content);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(declared));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  uint32_t pos = 4;
  while (length - pos > 4) {
    const uint8_t tag = content[pos];
    const uint32_t blockLength = _be32(content + pos + 1);
    // length - pos is at least 5 here, so the bound cannot wrap. A block claiming more than what
    // remains ends the walk, and the leftover bytes show up as a mismatch below.
    if (blockLength > length - pos - 5) break;

    BirdBlock block;
    // The low five bits are the type and the top three are the flags: tag 0x81 is a firmware block
    // with flags 4.
    block.type = tag & BIRD_FILE_TYPE_MASK;
    block.flags = uint8_t((tag & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = blockLength;
    block.data = content + pos + 5;
    pos += 5 + blockLength;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));

    if (block.type == LOADER_BLOCK || block.type == FIRMWARE_BLOCK) {
      // A skipped image block is neither listed nor counted, so the count check below marks the
      // file inconsistent.
      if (block.length < 4) {
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t block without load address skipped\n");
        continue;
      }
      block.address = _be32(block.data);
    } else if (block.type == INFO_BLOCK && Log::IsActive(DEBUG_BirdFile)) {
      // The buffer is zero-filled and one byte longer than 64, so a short info block still prints
      // as four lines of at most 16 characters.
      char text[INFO_BLOCK_SIZE + 1] = {};
      std::memcpy(text, block.data, block.length < INFO_BLOCK_SIZE ? block.length : INFO_BLOCK_SIZE);
      for (int line = 0; line < 4; line++) {
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", text + 16 * line);
      }
    }
    blocks.push_back(block);
    blockCount++;
  }

  // Signed so that fewer than four trailing bytes give a negative value; the checksum is then not
  // read. Any value other than zero means stray or missing bytes.
  const int64_t remaining = int64_t(length - pos) - 4;
  if (remaining >= 0) {
    checksum = _be32(content + pos);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
  }
  bool exact = true;
  if (remaining != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    exact = false;
  }
  if (blockCount != declared) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", int(blockCount),
             int(declared));
    exact = false;
  }
  consistent = exact;
  return exact;
}

std::string BirdFile::Problem(unsigned needs) const {
  // The expected signature is "bird" read big-endian, the same way LoadBytes read the header. The
  // version must be 0x01nn with nn non-zero: 0x0101 passes, while 0x0200 and 0x0100 do not.
  if (signature != _be32(reinterpret_cast<const uint8_t*>(BIRD_FILE_SIGNATURE)) || (version >> 8) != 0x01 ||
      (version & 0xFF) == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown format %08X version %04X", signature, version);
    return text;
  }
  if (data == nullptr || dataSize == 0) return "no content";
  if (!consistent) return "content does not match its block count and sizes";
  bool loader = false;
  bool firmware = false;
  for (const BirdBlock& block : blocks) {
    if (block.type != LOADER_BLOCK && block.type != FIRMWARE_BLOCK) continue;
    if (block.length <= 4) return "image block without image bytes";
    // Computed in 64 bits, so an image may end exactly at 2^32 but not past it. For example,
    // address 0xFFFFFF00 with 256 image bytes is accepted.
    if (uint64_t{block.address} + (block.length - 4) > (uint64_t{1} << 32))
      return "image block beyond the address space";
    (block.type == LOADER_BLOCK ? loader : firmware) = true;
  }
  if ((needs & NEEDS_FIRMWARE) && !firmware) return "no firmware block";
  if ((needs & NEEDS_LOADER) && !loader) return "no loader block";
  return std::string();
}

std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  for (const BirdBlock& block : blocks) {
    if (block.type != SERIAL_OFFSET_BLOCK) continue;
    // Only the first such block counts; a short one names no location.
    if (block.length < 8) return false;
    // The serial-number word address comes first and the descriptor address second, both
    // big-endian like the rest of the content.
    serialNumberOffset = _be32(block.data);
    descriptorOffset = _be32(block.data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
             int(descriptorOffset));
    return true;
  }
  return false;
}

const BirdBlock* BirdFile::infoBlock() const {
  for (const BirdBlock& block : blocks) {
    if (block.type != INFO_BLOCK) continue;
    // Only the first info block is considered. If it is shorter than 64 bytes, nothing is
    // returned, even when a later info block would be long enough.
    return block.length >= INFO_BLOCK_SIZE ? &block : nullptr;
  }
  return nullptr;
}

std::string BirdFile::GetVersion() const {
  const BirdBlock* info = infoBlock();
  if (info == nullptr) return std::string();
  std::string text = _field(*info, 16, 15);
  // The version ends at its first space: a stored "1.2.3 beta" gives "1.2.3".
  return text.substr(0, text.find(' '));
}

uint32_t BirdFile::GetBuild() const {
  const BirdBlock* info = infoBlock();
  if (info == nullptr) return 0;
  // The build is decimal text in bytes 0 to 14. Text that is not a number gives 0, and the cast
  // keeps only the low 32 bits.
  return uint32_t(std::strtoull(_field(*info, 0, 15).c_str(), nullptr, 10));
}

uint32_t BirdFile::GetSerialNumber() const {
  const BirdBlock* info = infoBlock();
  if (info == nullptr) return 0;
  // The serial number is eight hex digits at byte 32; for example, "0001E240" gives 123456.
  return uint32_t(std::strtoull(_field(*info, 32, 8).c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return GetSerialNumber() == serial; }

bool BirdFile::ValidateModel(const char* name) const {
  const BirdBlock* info = infoBlock();
  if (info == nullptr || name == nullptr) return false;
  std::string stored = _field(*info, 48, 16);
  // Removes trailing spaces. An all-space field becomes empty, because npos + 1 wraps to 0.
  stored.erase(stored.find_last_not_of(' ') + 1);
  if (stored.compare(0, std::strlen(name), name) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(), name);
  return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", serial);
  bool patched = false;
  for (BirdBlock& block : blocks) {
    if (block.type != FIRMWARE_BLOCK) continue;
    uint8_t* image = block.data + 4;
    if (serialNumberOffset != 0) {
      if (_in_image(block, serialNumberOffset, 4)) {
        // The offsets are module addresses, so the load address is subtracted to reach the word
        // inside the image bytes that follow the 4-byte address.
        uint8_t* word = image + (serialNumberOffset - block.address);
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", _le32(word), serial);
        _put_le32(word, serial);
      }
      // A generic image may keep its serial word in another block.
      patched = true;
    }
    if (descriptorOffset != 0 && _in_image(block, descriptorOffset, 16)) {
      uint8_t* descriptor = image + (descriptorOffset - block.address);
      // Each digit goes into the low byte of a 2-byte character, so the 16 bytes checked above
      // hold exactly eight characters. The high bytes keep their old values.
      for (int i = 0; i < 8; i++) descriptor[2 * i] = uint8_t(digits[i]);
      patched = true;
    }
  }
  return patched;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t keyWords[4]) {
  uint8_t key[16];
  // Each key word gives four key bytes, most significant first: word 0x01020304 gives 01 02 03 04.
  for (int i = 0; i < 16; i++) key[i] = uint8_t(keyWords[i / 4] >> (24 - 8 * (i % 4)));
  for (BirdBlock& block : blocks) {
    if (block.type != FIRMWARE_BLOCK) continue;
    uint8_t chain = 0;
    uint8_t* image = block.data + 4;
    for (uint32_t i = 0; i < block.length - 4; i++) {
      // Each byte is XORed with the key byte at its position modulo 16 and with the byte just
      // written. The chain restarts at 0 for every block, so the bytes must be processed in order.
      image[i] = uint8_t(image[i] ^ key[i % 16] ^ chain);
      chain = image[i];
    }
  }
  return true;
}

void BirdFile::DumpBlocks(uint8_t type) const {
  std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  std::string printable;
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    printable.clear();
    for (uint32_t i = 0; i < block.length; i++) {
      if (i % 50 == 0) {
        std::printf(" %s\r\n%06d: ", printable.c_str(), int(i));
        printable.clear();
      }
      const uint8_t byte = block.data[i];
      std::printf("%02X ", byte);
      printable.push_back(std::isprint(byte) ? char(byte) : ' ');
    }
    std::printf(" %s\n", printable.c_str());
  }
  std::printf("\n");
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern != nullptr && count != 0) {
    for (const BirdBlock& block : blocks) {
      // Blocks shorter than the pattern are skipped, which also keeps block.length - count from
      // wrapping.
      if (block.type != FIRMWARE_BLOCK || block.length < count) continue;
      // The last start position counts too: a pattern that ends the block
      // is still in it.
      for (uint32_t at = 0; at <= block.length - count; at++) {
        if (std::memcmp(block.data + at, pattern, count) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(at));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}
