/*
 * Tests the BIRD reader on files built with the birdwriter helpers, from the header check through
 * inflating, the block walk and the info look-ups to serial patching, firmware decoding, moves,
 * dumps and the Problem gate. Tests that start from whole files go through VerifyFile, Open or
 * LoadBytes. Tests that start from content use FromContent, which skips the header and zlib and
 * runs ScanContent on an exactly sized buffer. Most tests are case tables whose name is streamed
 * into every failed expectation. LogCapture lets a test check the message that the scan logs for
 * malformed content.
 */
#include "store/BirdFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "cli/Log.h"
#include "sim/birdtool/birdwriter.h"
#include "testing/log_capture.h"
#include "testing/process.h"

using birdwriter::Bytes;
using testing::HasSubstr;

namespace {

using qvtest::LogCapture;

// A scratch directory that writes BIRD files by name.
class TempDir : public qvtest::TempDir {
 public:
  // Returns the full path, so a case can go straight to VerifyFile or Open.
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const std::string full = *this / name;
    birdwriter::WriteFile(full, bytes);
    return full;
  }
};

// Deterministic, non-constant bytes: byte i is seed + 7i + i/32, cut to 8 bits. For seed 1 and i =
// 40 that is 1 + 280 + 1 = 282, stored as 26.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 5));
  return b;
}

// A file whose content lies in a buffer of exactly its own size, so that the
// sanitizer sees any read past the content.
BirdFile FromContent(const Bytes& content) {
  // Allocates at least one byte, so empty content still has a buffer, while dataSize stays 0 and
  // the scan sees no bytes.
  BirdFile f;
  f.data.reset(new uint8_t[content.size() ? content.size() : 1]);
  if (!content.empty()) std::memcpy(f.data.get(), content.data(), content.size());
  f.dataSize = uint32_t(content.size());
  // Runs the block walk directly, as LoadBytes would after inflating.
  f.ScanContent();
  return f;
}

// Big-endian, the order that counts and block lengths have in content: Be32(0x1100) gives 00 00 11
// 00.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Content bytes by hand: block count, then raw pieces (no checksum added).
Bytes Raw(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Five bytes, a type-and-flags byte and then the length: BlockHeader(4, 64) gives 04 00 00 00 40.
Bytes BlockHeader(uint8_t typeAndFlags, uint32_t length) {
  Bytes h{typeAndFlags};
  Bytes l = Be32(length);
  h.insert(h.end(), l.begin(), l.end());
  return h;
}

// Later tests expect exactly these values back, such as build 99528558 from GetBuild and
// 0x40F5849A from GetSerialNumber.
birdwriter::Info SampleInfo() {
  birdwriter::Info info;
  info.build = 99528558;
  info.version = "1.2.3";
  info.serial = 0x40F5849A;
  info.model = "QV-ROUTER";
  return info;
}

}  // namespace

// VerifyFile needs six bytes at least: the lower-case signature and two version bytes, neither of
// them zero. Extra bytes, as in the seven-byte case, are allowed.
TEST(BirdFileVerify, HeaderChecks) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  } cases[] = {
      {"empty", {}, false},
      {"five_bytes", {'b', 'i', 'r', 'd', 1}, false},
      {"second_version_byte_zero", {'b', 'i', 'r', 'd', 1, 0}, false},
      {"first_version_byte_zero", {'b', 'i', 'r', 'd', 0, 1}, false},
      {"upper_case_signature", {'B', 'I', 'R', 'D', 1, 1}, false},
      {"current_version", {'b', 'i', 'r', 'd', 1, 1}, true},
      {"any_non_zero_version", {'b', 'i', 'r', 'd', 7, 0xFF, 0x00}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BirdFile::VerifyFile(dir.Write(c.name, c.bytes)), c.valid) << c.name;
  }
  // A missing path and a directory are both rejected rather than raising an error.
  EXPECT_FALSE(BirdFile::VerifyFile(dir / "missing"));
  EXPECT_FALSE(BirdFile::VerifyFile(dir.path()));
}

TEST(BirdFileLoad, BadFiles_FailToLoad) {
  TempDir dir;
  // Every byte from offset 8 on is flipped, past the six header bytes, so the header passes and
  // loading fails in the zlib stream.
  const Bytes good = birdwriter::Pack({birdwriter::FirmwareBlock(0, Pattern(100, 1))});
  Bytes corrupt = good;
  for (size_t i = 8; i < corrupt.size(); i++) corrupt[i] ^= 0x5A;
  Bytes truncated(good.begin(), good.begin() + long(good.size() / 2));
  // Zeros inflate far beyond 8 times their compressed size.
  const Bytes bomb = birdwriter::Wrap(Bytes(1 << 20, 0));
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header_only", {'b', 'i', 'r', 'd', 1, 1}},
      {"corrupt_zlib", corrupt},
      {"truncated_zlib", truncated},
      {"decompression_bomb", bomb},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write(c.name, c.bytes);
    // Every case fails with the same reason from Open. LoadBytes then leaves blockCount at 0, so
    // nothing from a partial load survives.
    EXPECT_EQ(BirdFile::Open(file).reason(), "Failed to load bird data") << c.name;
    BirdFile f;
    EXPECT_FALSE(f.LoadBytes(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(f.blockCount, 0u) << c.name;
  }
  EXPECT_FALSE(BirdFile::Open(dir / "missing.bird"));
}

// -5 is zlib's Z_BUF_ERROR, reported when inflating runs out of output space. dataSize must be 0
// afterwards.
TEST(BirdFileLoad, DecompressionBomb_LogsZlibError) {
  LogCapture log(DEBUG_BirdFile);
  const Bytes bomb = birdwriter::Wrap(Bytes(1 << 20, 0));
  BirdFile f;
  EXPECT_FALSE(f.LoadBytes(bomb.data(), bomb.size()));
  EXPECT_EQ(f.dataSize, 0u);
  EXPECT_THAT(log.text(), HasSubstr("BIRDFILE: Error (-5) decompressing bird file.\n"));
}

// One file with a block of each kind, loaded through Open, checks that the fields parsed from the
// header and each block match what birdwriter wrote.
TEST(BirdFileLoad, PackedFile_BlocksAndLookups) {
  TempDir dir;
  const Bytes loader = Pattern(300, 3);
  const Bytes firmware = Pattern(5000, 9);
  const Bytes content = birdwriter::Content({
      birdwriter::LoaderBlock(0x10000000, loader, 2),
      birdwriter::FirmwareBlock(0x00001000, firmware, 5),
      birdwriter::SerialOffsetBlock(0x1100, 0x1200),
      birdwriter::InfoBlock(SampleInfo()),
      birdwriter::LoaderStartBlock(0x20000800),
  });
  const BirdFile f = std::move(*BirdFile::Open(dir.Write("99528558.bird", birdwriter::Wrap(content))));

  EXPECT_EQ(f.signature, 0x62697264u);
  EXPECT_EQ(f.version, 0x0101u);
  EXPECT_EQ(f.blockCount, 5u);
  ASSERT_EQ(f.blocks.size(), 5u);
  EXPECT_EQ(f.dataSize, content.size());
  // The checksum covers all content but its own last four bytes.
  EXPECT_EQ(f.checksum, birdwriter::Checksum(content.data(), content.size() - 4));

  const std::vector<BirdBlock> fw = f.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].flags, 5);
  EXPECT_EQ(fw[0].address, 0x1000u);
  // The length counts a four-byte prefix ahead of the image, so 5000 image bytes give 5004.
  EXPECT_EQ(fw[0].length, firmware.size() + 4);
  EXPECT_EQ(Bytes(fw[0].data + 4, fw[0].data + fw[0].length), firmware);
  const std::vector<BirdBlock> ld = f.FindBlocks(BirdFile::LOADER_BLOCK);
  ASSERT_EQ(ld.size(), 1u);
  EXPECT_EQ(ld[0].flags, 2);
  EXPECT_EQ(ld[0].address, 0x10000000u);
  EXPECT_EQ(f.FindBlocks(BirdFile::LOADER_START_BLOCK)[0].address, 0u);
  EXPECT_TRUE(f.FindBlocks(3).empty());

  EXPECT_TRUE(f.hasSerialNumberBlock);
  EXPECT_EQ(f.serialNumberOffset, 0x1100u);
  EXPECT_EQ(f.descriptorOffset, 0x1200u);
  EXPECT_EQ(f.GetVersion(), "1.2.3");
  EXPECT_EQ(f.GetBuild(), 99528558u);
  EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
  EXPECT_TRUE(f.ValidateSerialNumber(0x40F5849A));
  EXPECT_FALSE(f.ValidateSerialNumber(0x40F5849B));
}

// The info block is 64 bytes of four 16-wide fields: build, version, serial and model. The build
// is read as decimal up to the first non-digit, so "77x9" gives 77. The version ends at the first
// space, and the serial is read as hex.
TEST(BirdFileLookups, InfoFields) {
  struct Case {
    const char* name;
    std::string build, version, serial, model;
    std::string wantVersion;
    uint32_t wantBuild, wantSerial;
  } cases[] = {
      {"padded", "123", "1.2.3", "00ABCDEF", "QV-HUB", "1.2.3", 123, 0xABCDEF},
      {"build_stops_at_non_digit", "77x9", "2.0 beta", "deadbeef", "M", "2.0", 77, 0xDEADBEEF},
      // Only 15 characters of the 16-wide build and version fields count.
      {"sixteenth_character_ignored", "1234567890123459", "abcdefghijklmnoX", "1", "M", "abcdefghijklmno",
       uint32_t(123456789012345ull), 1},
      {"empty_fields", "", "", "", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    // Space padding, so each field ends where a real file's would.
    Bytes info(64, ' ');
    auto put = [&](size_t at, const std::string& s) { std::memcpy(&info[at], s.data(), s.size()); };
    put(0, c.build);
    put(16, c.version);
    put(32, c.serial);
    put(48, c.model);
    const BirdFile f = FromContent(birdwriter::Content({{BirdFile::INFO_BLOCK, 0, info}}));
    EXPECT_EQ(f.GetVersion(), c.wantVersion) << c.name;
    EXPECT_EQ(f.GetBuild(), c.wantBuild) << c.name;
    EXPECT_EQ(f.GetSerialNumber(), c.wantSerial) << c.name;
  }
}

// Only as many characters as the given name has are compared, so "QV-ROUT" matches "QV-ROUTER". A
// longer name fails, and so does a name in another case.
TEST(BirdFileLookups, ValidateModel_ComparesGivenNamesLength) {
  birdwriter::Info info = SampleInfo();
  info.model = "QV-ROUTER";
  const BirdFile f = FromContent(birdwriter::Content({birdwriter::InfoBlock(info)}));
  struct Case {
    const char* given;
    bool match;
  } cases[] = {{"QV-ROUTER", true}, {"QV-ROUT", true}, {"QV-ROUTER2", false}, {"QV-HUB", false}, {"qv-router", false}};
  for (const Case& c : cases) EXPECT_EQ(f.ValidateModel(c.given), c.match) << c.given;

  // With no info block, every look-up gives its neutral value, and ValidateModel is false.
  const BirdFile none = FromContent(birdwriter::Content({birdwriter::FirmwareBlock(0, Pattern(16, 0))}));
  EXPECT_FALSE(none.ValidateModel("QV"));
  EXPECT_EQ(none.GetVersion(), "");
  EXPECT_EQ(none.GetBuild(), 0u);
  EXPECT_EQ(none.GetSerialNumber(), 0u);
}

// Files whose fields run past the data they have: every one scans without
// reading outside the content and gives neutral results.
TEST(BirdFileScan, MalformedContent_StaysInBoundsWithNeutralResults) {
  // In the logged counts, a count of 0xFFFFFFFF is printed as -1. The remaining-bytes figure for
  // checksum_missing is 75 bytes, less 4 for the count and 69 for the info block, less the 4-byte
  // checksum, giving -2. Content under four bytes has no count read, so two bytes give -2.
  const Bytes info = birdwriter::InfoBlock(SampleInfo()).data;
  const Bytes fw = birdwriter::FirmwareBlock(0x1000, Pattern(32, 1)).data;
  struct Case {
    const char* name;
    Bytes content;
    uint32_t blocks;
    bool hasSerialBlock;
    uint32_t build;  // 0: no usable info block
    const char* logged;
  } cases[] = {
      {"empty_content", {}, 0, false, 0, "(-4 bytes remaining)"},
      {"two_bytes", {0, 0}, 0, false, 0, "(-2 bytes remaining)"},
      {"count_only", Be32(0), 0, false, 0, "(-4 bytes remaining)"},
      {"declared_three_holds_two",
       birdwriter::Content({birdwriter::FirmwareBlock(0, Pattern(8, 0)), birdwriter::InfoBlock(SampleInfo())}, 3),
       2, false, 99528558, "(2 != 3)"},
      {"absurd_declared_count", birdwriter::Content({birdwriter::InfoBlock(SampleInfo())}, 0xFFFFFFFF), 1, false,
       99528558, "(1 != -1)"},
      {"block_length_past_content", Raw({Be32(2), BlockHeader(4, 64), info, BlockHeader(1, 0x7FFFFFF0), fw}), 1,
       false, 99528558, "mismatch in data size"},
      {"block_length_max", Raw({Be32(1), BlockHeader(1, 0xFFFFFFFF), fw}), 0, false, 0, "mismatch in data size"},
      {"header_cut_after_type", Raw({Be32(1), Bytes{1, 0, 0}}), 0, false, 0, "mismatch"},
      {"info_block_short", Raw({Be32(1), BlockHeader(4, 10), Bytes(info.begin(), info.begin() + 10)}), 1, false, 0,
       "mismatch in data size"},
      {"info_block_63_bytes_last",
       Raw({Be32(1), BlockHeader(4, 63), Bytes(info.begin(), info.begin() + 63), Be32(0)}), 1, false, 0,
       "File checksum"},
      {"serial_block_short", Raw({Be32(1), BlockHeader(2, 4), Be32(0x1100), Be32(0)}), 1, true, 0, "File checksum"},
      {"firmware_block_short", Raw({Be32(1), BlockHeader(1, 2), Bytes{0x10, 0x00}, Be32(0)}), 0, false, 0,
       "(0 != 1)"},
      {"loader_block_empty", Raw({Be32(1), BlockHeader(0, 0), Be32(0)}), 0, false, 0, "(0 != 1)"},
      {"checksum_missing", Raw({Be32(1), BlockHeader(4, 64), info, Bytes{1, 2}}), 1, false, 99528558,
       "(-2 bytes remaining)"},
      // Bytes after the checksum are walked as one more (too short) block.
      {"bytes_after_checksum", Raw({Be32(1), BlockHeader(4, 64), info, Be32(0), Bytes{0, 1, 2}}), 1, false,
       99528558, "(-2 bytes remaining)"},
  };
  for (const Case& c : cases) {
    LogCapture log(DEBUG_BirdFile);
    BirdFile f = FromContent(c.content);
    EXPECT_EQ(f.blockCount, c.blocks) << c.name;
    EXPECT_EQ(f.blocks.size(), c.blocks) << c.name;
    EXPECT_EQ(f.hasSerialNumberBlock, c.hasSerialBlock) << c.name;
    EXPECT_EQ(f.GetBuild(), c.build) << c.name;
    // A zero build marks the cases with no usable info block: one shorter than 64 bytes or none at
    // all.
    if (c.build == 0) {
      EXPECT_EQ(f.GetVersion(), "") << c.name;
      EXPECT_EQ(f.GetSerialNumber(), 0u) << c.name;
      EXPECT_FALSE(f.ValidateModel("")) << c.name;
    }
    // No case holds both a full serial block and a firmware block, so nothing may be patched.
    EXPECT_EQ(f.serialNumberOffset, 0u) << c.name;
    EXPECT_FALSE(f.ReplaceSerialNumber(0x12345678)) << c.name;
    for (const BirdBlock& b : f.blocks) {
      // Every kept block must end inside the content, even when a declared length such as
      // 0xFFFFFFFF would overflow a 32-bit sum.
      EXPECT_LE(b.data + b.length, f.data.get() + f.dataSize) << c.name;
      // Loader and firmware blocks shorter than their four-byte address prefix are dropped, as the
      // (0 != 1) cases show.
      if (b.type <= BirdFile::FIRMWARE_BLOCK) {
        EXPECT_GE(b.length, 4u) << c.name;
      }
    }
    EXPECT_THAT(log.text(), HasSubstr(c.logged)) << c.name;
  }
}

// A count that disagrees with the blocks found is logged but does not fail the load.
TEST(BirdFileScan, InconsistentContent_StillLoads) {
  const Bytes file = birdwriter::Wrap(birdwriter::Content({birdwriter::InfoBlock(SampleInfo())}, 3));
  BirdFile f;
  EXPECT_TRUE(f.LoadBytes(file.data(), file.size()));
  EXPECT_EQ(f.blockCount, 1u);
  EXPECT_EQ(f.GetBuild(), 99528558u);
}

// The serial word goes little-endian at the serial address less the load address. In
// word_and_descriptor that is 0x1100 - 0x1000 = 0x100. The descriptor gets eight hex characters at
// every other byte and needs all 16 bytes inside the image. So 0x13F0 fits exactly, while 0x13F8
// leaves only 8 bytes. Any case with a serial address returns true, even when the word lands
// nowhere.
TEST(BirdFilePatch, ReplaceSerialNumber) {
  constexpr uint32_t kSerial = 0x00ABCDEF;
  struct Case {
    const char* name;
    uint32_t load;
    uint32_t imageSize;
    uint32_t serialAt, descriptorAt;
    bool result;
    std::optional<uint32_t> wordAt, descriptorIndex;  // image offsets expected to change
  } cases[] = {
      {"word_and_descriptor", 0x1000, 0x400, 0x1100, 0x1200, true, 0x100, 0x200},
      {"word_in_last_four_bytes", 0x1000, 0x400, 0x13FC, 0, true, 0x3FC, {}},
      {"word_straddles_image_end", 0x1000, 0x400, 0x13FE, 0, true, {}, {}},
      {"word_before_image", 0x1000, 0x400, 0x0FFE, 0, true, {}, {}},
      {"word_outside_every_block", 0x1000, 0x400, 0x9000, 0, true, {}, {}},
      {"descriptor_only_outside", 0x1000, 0x400, 0, 0x9000, false, {}, {}},
      {"descriptor_straddles_image_end", 0x1000, 0x400, 0, 0x13F8, false, {}, {}},
      {"descriptor_in_last_sixteen_bytes", 0x1000, 0x400, 0, 0x13F0, true, {}, 0x3F0},
      {"no_addresses", 0x1000, 0x400, 0, 0, false, {}, {}},
      // 32-bit address arithmetic would wrap these back into the image.
      {"word_at_top_of_memory", 0xFFFFFF00, 0xFC, 0xFFFFFFFE, 0, true, {}, {}},
      {"descriptor_at_top_of_memory", 0xFFFFFF00, 0xF8, 0, 0xFFFFFFF8, false, {}, {}},
  };
  for (const Case& c : cases) {
    const Bytes image = Pattern(c.imageSize, 0x40);
    BirdFile f = FromContent(birdwriter::Content(
        {birdwriter::FirmwareBlock(c.load, image), birdwriter::SerialOffsetBlock(c.serialAt, c.descriptorAt)}));
    ASSERT_TRUE(f.hasSerialNumberBlock) << c.name;
    EXPECT_EQ(f.ReplaceSerialNumber(kSerial), c.result) << c.name;

    Bytes want = image;
    if (c.wordAt) {
      // 0x00ABCDEF, least significant byte first.
      const uint8_t le[4] = {0xEF, 0xCD, 0xAB, 0x00};
      std::memcpy(&want[*c.wordAt], le, 4);
    }
    if (c.descriptorIndex) {
      // Only the even offsets change, and the odd bytes between them keep their image values.
      for (int i = 0; i < 8; i++) want[*c.descriptorIndex + 2 * i] = uint8_t("00ABCDEF"[i]);
    }
    const BirdBlock fw = f.FindBlocks(BirdFile::FIRMWARE_BLOCK).at(0);
    EXPECT_EQ(Bytes(fw.data + 4, fw.data + fw.length), want) << c.name;
  }
}

// Address 0x8010 falls in the block loaded at 0x8000, so offset 0x10 there, and the first block
// stays as it was.
TEST(BirdFilePatch, SerialWordInSecondBlock_PatchesOnlyThatBlock) {
  const Bytes a = Pattern(0x100, 1), b = Pattern(0x100, 2);
  BirdFile f = FromContent(birdwriter::Content({birdwriter::FirmwareBlock(0x0000, a),
                                                birdwriter::FirmwareBlock(0x8000, b),
                                                birdwriter::SerialOffsetBlock(0x8010, 0)}));
  EXPECT_TRUE(f.ReplaceSerialNumber(0x11223344));
  const std::vector<BirdBlock> fw = f.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  EXPECT_EQ(Bytes(fw[0].data + 4, fw[0].data + fw[0].length), a);
  Bytes want = b;
  want[0x10] = 0x44, want[0x11] = 0x33, want[0x12] = 0x22, want[0x13] = 0x11;
  EXPECT_EQ(Bytes(fw[1].data + 4, fw[1].data + fw[1].length), want);
}

// A serial address inside a loader block is not patched, and the call fails.
TEST(BirdFilePatch, SerialAddressWithoutFirmwareBlock_Fails) {
  BirdFile f = FromContent(birdwriter::Content(
      {birdwriter::LoaderBlock(0x1000, Pattern(0x200, 0)), birdwriter::SerialOffsetBlock(0x1100, 0)}));
  EXPECT_FALSE(f.ReplaceSerialNumber(1));
}

namespace {
// The scrambling a recovery image went through: each stored byte is the
// plain byte XOR the key byte XOR the previous plain byte.
Bytes Scramble(const Bytes& plain, const uint8_t key[16]) {
  // The chain starts at 0, and the key index wraps every 16 bytes.
  Bytes out(plain.size());
  uint8_t chain = 0;
  for (size_t i = 0; i < plain.size(); i++) {
    out[i] = uint8_t(plain[i] ^ key[i % 16] ^ chain);
    chain = plain[i];
  }
  return out;
}
}  // namespace

// The key bytes are the words taken most significant byte first, so 0x01020304 gives 01 02 03 04.
// At 37 bytes, block A ends partway through the key. If the key position or the chain carried
// over, block B would not decode.
TEST(BirdFileDecode, EachBlockRestartsKeyAndChain) {
  const uint32_t words[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x00FF00FF};
  const uint8_t key[16] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,
                           0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x00, 0xFF};
  const Bytes plainA = Pattern(37, 5), plainB = Pattern(100, 77), loader = Pattern(20, 3);
  BirdFile f = FromContent(birdwriter::Content({birdwriter::LoaderBlock(0x10000000, loader),
                                                birdwriter::FirmwareBlock(0, Scramble(plainA, key)),
                                                birdwriter::FirmwareBlock(0x4000, Scramble(plainB, key))}));
  // Copies taken before decoding, used below to show that decoding writes in place.
  const std::vector<BirdBlock> before = f.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  EXPECT_TRUE(f.DecodeFirmwareBlocks(words));
  // Earlier block copies see the change: they point into the same content.
  EXPECT_EQ(Bytes(before[0].data + 4, before[0].data + before[0].length), plainA);
  EXPECT_EQ(Bytes(before[1].data + 4, before[1].data + before[1].length), plainB);
  EXPECT_EQ(before[1].address, 0x4000u);
  const BirdBlock ld = f.FindBlocks(BirdFile::LOADER_BLOCK).at(0);
  EXPECT_EQ(Bytes(ld.data + 4, ld.data + ld.length), loader);
}

// Blocks point into the content buffer, so their pointers must still read the image after the
// source is destroyed and after a second move.
TEST(BirdFileMove, MovedFile_KeepsBlocksValid) {
  BirdFile target;
  {
    BirdFile source = FromContent(birdwriter::Content({birdwriter::FirmwareBlock(0x1000, Pattern(64, 8)),
                                                       birdwriter::InfoBlock(SampleInfo())}));
    target = std::move(source);
  }
  BirdFile moved(std::move(target));
  ASSERT_EQ(moved.blockCount, 2u);
  EXPECT_EQ(moved.GetBuild(), 99528558u);
  EXPECT_EQ(Bytes(moved.blocks[0].data + 4, moved.blocks[0].data + 68), Pattern(64, 8));
}

TEST(BirdFileDiagnostics, ValidateData_FindsPatternAtEitherEnd) {
  const Bytes image = Pattern(200, 11);
  const BirdFile f = FromContent(birdwriter::Content({birdwriter::FirmwareBlock(0xAABBCCDD, image)}));
  const Bytes tail(image.end() - 5, image.end());
  // The four-byte prefix stores the load address big-endian, so these bytes sit at the start of
  // the block data.
  const uint8_t address[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  const uint8_t absent[3] = {0x00, 0x00, 0x00};
  EXPECT_TRUE(f.ValidateData(tail.data(), uint32_t(tail.size())));
  EXPECT_TRUE(f.ValidateData(address, 4));
  EXPECT_FALSE(f.ValidateData(absent, 3));
  const Bytes longer(300, 1);
  EXPECT_FALSE(f.ValidateData(longer.data(), uint32_t(longer.size())));
}

// The 47 image bytes and the 4 address bytes make 51. The first line holds 50, and the last byte
// goes on the line at offset 000050. In the text column, 0x07 shows as a space.
TEST(BirdFileDiagnostics, DumpBlocks_ListsFiftyBytesPerLine) {
  Bytes image(47, 'A');
  image[1] = 0x07;
  const BirdFile f = FromContent(
      birdwriter::Content({birdwriter::FirmwareBlock(0x41424344, image), birdwriter::InfoBlock(SampleInfo())}));
  testing::internal::CaptureStdout();
  f.DumpBlocks(BirdFile::FIRMWARE_BLOCK);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string hex;
  for (int i = 0; i < 44; i++) hex += "41 ";
  const std::string want = "BIRDFILE: BLOCK DUMP []\n \r\n000000: 41 42 43 44 41 07 " + hex + " ABCDA " +
                           std::string(44, 'A') + "\r\n000050: 41  A\n\n";
  EXPECT_EQ(out, want);
}

// What may be sent to a module: every case but the first is a file that
// loads today and would have been flashed or filed as a build.
TEST(BirdFileProblem, RefusesFilesThatLoadButMustNotBeSent) {
  using namespace birdwriter;
  const Block loader = LoaderBlock(0x10000000, Pattern(64, 1));
  const Block firmware = FirmwareBlock(0x4000, Pattern(256, 2));
  const Block info = InfoBlock(SampleInfo());
  Bytes trailing = Content({loader, firmware, info});
  trailing.push_back(0);
  // Problem checks only for the kinds of block that the needs flags ask for, as loader_not_needed
  // shows.
  const unsigned both = BirdFile::NEEDS_FIRMWARE | BirdFile::NEEDS_LOADER;
  struct Case {
    const char* name;
    Bytes file;
    unsigned needs;
    const char* problem;  // "" when the file may be sent
  } cases[] = {
      {"sound", Pack({loader, firmware, info}), both, ""},
      {"sound_minor_revision", Wrap(Content({loader, firmware, info}), 0x01, 0x02), both, ""},
      {"loader_not_needed", Pack({firmware, info}), BirdFile::NEEDS_FIRMWARE, ""},
      {"other_format", Wrap(Content({loader, firmware, info}), 0x02, 0x01), both, "unknown format"},
      {"count_above_blocks", Wrap(Content({loader, firmware, info}, 40)), both, "block count"},
      {"bytes_after_checksum", Wrap(trailing), both, "block count"},
      {"firmware_without_image", Pack({loader, FirmwareBlock(0x4000, {}), info}), both, "without image bytes"},
      {"firmware_past_4GiB", Pack({loader, FirmwareBlock(0xFFFFFF00, Pattern(512, 3)), info}), both,
       "beyond the address space"},
      {"no_firmware", Pack({loader, info}), both, "no firmware block"},
      {"no_loader", Pack({firmware, info}), both, "no loader block"},
  };
  for (const Case& c : cases) {
    BirdFile f;
    ASSERT_TRUE(f.LoadBytes(c.file.data(), c.file.size())) << c.name;
    const std::string problem = f.Problem(c.needs);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem)) << c.name;
    }
  }
  // An object that was never loaded reports an unknown format whatever it needs.
  EXPECT_THAT(BirdFile().Problem(0), HasSubstr("unknown format"));
}
