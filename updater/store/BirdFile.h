// BIRD firmware files: reading, inflating, block look-ups and the in-memory
// patches made before an image is sent to a module.
//
// On disk a BIRD file is the signature "bird", two non-zero format version
// bytes and one zlib stream. Inflated, the content is a 32-bit block count,
// that many blocks (type/flags byte, 32-bit length, data) and a 32-bit file
// checksum. Multi-byte fields of the file are big-endian; values patched into
// images are little-endian, the module's own order.
//
// Ownership and lifetime: a BirdFile owns its inflated content (`data`).
// Every BirdBlock, including the copies FindBlocks hands out, points into
// that content: valid while the owning file lives and is not moved from.
// Moving transfers the content buffer itself, so blocks stay valid in the
// moved-to object. Copying is not allowed.
//
// Untrusted input: files come from a server or from disk. Every read stays
// inside the data the file holds. A block whose length runs past the content
// ends the block walk; loader and firmware blocks shorter than their 4-byte
// load address are not listed (the transfer and patch code relies on it);
// an INFO_BLOCK shorter than 64 bytes or a SERIAL_OFFSET_BLOCK shorter than
// 8 bytes is listed but gives the neutral look-up results. Such files load;
// the mismatch is logged.
//
// Errors: Open fails with "Failed to load bird data" when Load fails (the
// path constructor throws that instead, for tools outside the rooms); every
// other operation reports through its result and the log (DEBUG_BirdFile).
//
// Thread safety: none; one thread uses a file at a time. VerifyFile is
// stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/Result.h"

// One parsed block. `data` is the first block-data byte inside the owning
// file's content (not owned). For loader and firmware blocks `length` is at
// least 4 and the image is data + 4 .. data + length.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint32_t address = 0;
  uint8_t* data = nullptr;
};

class BirdFile {
 public:
  enum BLOCK_TYPE : uint8_t {
    LOADER_BLOCK = 0,
    FIRMWARE_BLOCK = 1,
    SERIAL_OFFSET_BLOCK = 2,
    INFO_BLOCK = 4,
    LOADER_START_BLOCK = 5,
  };

  static constexpr char BIRD_FILE_SIGNATURE[5] = "bird";
  static constexpr uint8_t BIRD_FILE_VERSION[2] = {0x01, 0x01};
  static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
  static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
  static constexpr size_t HEADER_SIZE = 6;
  static constexpr uint32_t INFO_BLOCK_SIZE = 64;
  // Inflating stops at this multiple of the compressed size.
  static constexpr uint32_t MAX_INFLATE_RATIO = 8;

  // An empty file: no blocks, blockCount 0. A placeholder to move into.
  BirdFile() = default;
  // The file at `path`, loaded; fails with "Failed to load bird data".
  static Result<BirdFile> Open(const std::string& path);
  // The same for tools outside the rooms (the BIRD tool's tests): throws
  // std::runtime_error with that reason. The rooms use Open.
  explicit BirdFile(const std::string& path);

  BirdFile(BirdFile&&) = default;
  BirdFile& operator=(BirdFile&&) = default;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  // True when the file opens, its first 6 bytes can be read, they begin
  // with "bird" and bytes 4 and 5 are both non-zero. Nothing else is read.
  static bool VerifyFile(const std::string& path);

  // Reads `path`, then LoadBytes. True on success.
  bool Load();
  // Header, inflate, block scan and serial-number offsets of a whole file
  // image held in memory (the bytes are not kept). Fails for 6 bytes or
  // fewer and for a stream that does not inflate; the header fields are
  // stored but not checked (callers use VerifyFile first). A scan mismatch
  // is logged only.
  bool LoadBytes(const uint8_t* bytes, size_t length);
  // Inflates into `data`/`dataSize`, at most MAX_INFLATE_RATIO x length.
  bool DecompressData(const uint8_t* bytes, size_t length);
  // Scans `data`/`dataSize` into blocks and serial-number offsets and sets
  // hasSerialNumberBlock; the result of ScanBlocks.
  bool ScanContent();
  // Parses `content` (normally `data`) into `blocks`; false when the block
  // count, the blocks and the checksum do not fill the content exactly.
  bool ScanBlocks(uint8_t* content, uint32_t length);

  // What a flow needs of a file before it sends anything to a module.
  enum Needs : unsigned { NEEDS_FIRMWARE = 1u, NEEDS_LOADER = 2u };
  // Why a loaded file must not be sent to a module, or "" when it may: the
  // format is not revision 1, the content is not exactly the declared blocks
  // and the checksum word, a loader or firmware block carries no image byte
  // or runs past the 32-bit address space, or a block kind in `needs` is
  // missing. The file checksum is not compared: the zlib stream's own check
  // already guards the content bytes.
  std::string Problem(unsigned needs) const;

  std::vector<BirdBlock> FindBlocks(uint8_t type) const;
  // Both addresses from the first SERIAL_OFFSET_BLOCK; false when there is
  // none or it is too short (the offsets then stay 0).
  bool FindSerialNumberOffsets();

  // Look-ups in the first INFO_BLOCK; "", 0, 0 and false without one.
  std::string GetVersion() const;
  uint32_t GetBuild() const;
  uint32_t GetSerialNumber() const;
  bool ValidateSerialNumber(uint32_t serial) const;
  // True when the stored model, trailing spaces removed, begins with `name`.
  bool ValidateModel(const char* name) const;

  // Patches `serial` into every firmware block: as a little-endian word at
  // serialNumberOffset and as eight hex digits into the low bytes of the
  // UTF-16 descriptor at descriptorOffset, each only where the whole patch
  // lies inside the image. True when a serial-number address is set and
  // the file has a firmware block, or a descriptor was written.
  bool ReplaceSerialNumber(uint32_t serial);
  // Descrambles every firmware image in place with the 16-byte key made of
  // the four words, most significant byte first. Always true.
  bool DecodeFirmwareBlocks(const uint32_t keyWords[4]);

  // Diagnostics: hex listing on standard output; pattern search in the
  // firmware blocks (log only).
  void DumpBlocks(uint8_t type) const;
  bool ValidateData(const uint8_t* pattern, uint32_t count) const;

  std::string path;
  uint32_t signature = 0;
  uint32_t version = 0;
  uint32_t checksum = 0;
  uint32_t blockCount = 0;
  std::vector<BirdBlock> blocks;
  bool hasSerialNumberBlock = false;
  // The last scan's verdict: the blocks and checksum fill the content
  // exactly and their number is the declared one.
  bool consistent = false;
  uint32_t serialNumberOffset = 0;
  uint32_t descriptorOffset = 0;
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataSize = 0;

 private:
  const BirdBlock* infoBlock() const;
};
