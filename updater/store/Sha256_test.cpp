/*
 * Checks Sha256 against standard example messages, shows that pieces of any size give the digest
 * of the whole and that Finish starts over, and that a file spanning several kFilePiece reads
 * hashes like its bytes in memory, with its record line parsing back in either case.
 */
#include "store/Sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

// Hashes a whole string in one Update; the piecewise and file tests compare against it.
std::string HashOf(const std::string& text) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return Sha256::Hex(hash.Finish());
}

// The FIPS 180-4 example messages.
TEST(Sha256, KnownMessagesGiveTheirDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(HashOf(c.message), c.digest) << c.message.substr(0, 60);
}

// Pieces of every size around the block and padding limits give the digest
// of the whole message, and a finished hash starts over.
TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string message;
  // Byte values step by 37 and wrap within char, so neighbouring bytes always differ.
  for (int i = 0; i < 300; ++i) message += char(i * 37 + 11);
  // 55 and 56 straddle the point where the 0x80 byte and the 8-byte length no longer fit in the
  // last block; 63 to 65 straddle one block, 119 to 128 the second.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string whole = HashOf(message.substr(0, length));
    for (size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 hash;
      for (size_t at = 0; at < length; at += piece)
        hash.Update(reinterpret_cast<const uint8_t*>(message.data()) + at, std::min(piece, length - at));
      EXPECT_EQ(Sha256::Hex(hash.Finish()), whole) << length << " in pieces of " << piece;
      // A second Finish with nothing added must equal the empty message's digest.
      EXPECT_EQ(Sha256::Hex(hash.Finish()), HashOf("")) << "did not start over";
    }
  }
}

TEST(Sha256, FileIsHashedAsItsBytesAndItsRecordReadsBack) {
  qvtest::TempDir dir;
  const std::filesystem::path file = dir.path() / "700.bird";
  std::string bytes;
  // Three full pieces plus 17 bytes, so Sha256_File ends on a short piece.
  for (size_t i = 0; i < 3 * kFilePiece + 17; ++i) bytes += char(i * 131 + i / 251);
  std::ofstream(file, std::ios::binary) << bytes;
  const Result<std::string> hex = Sha256_File(file.string());
  ASSERT_TRUE(hex.ok()) << hex.reason();
  EXPECT_EQ(*hex, HashOf(bytes));
  EXPECT_FALSE(Sha256_File((dir.path() / "missing").string()).ok());

  const std::string line = Sha256_Line(*hex, "700.bird");
  EXPECT_EQ(line, *hex + "  700.bird\n");
  std::string parsed;
  ASSERT_TRUE(Sha256_ParseLine(line, parsed));
  EXPECT_EQ(parsed, *hex);
  std::string upper = line;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Sha256_ParseLine(upper, parsed));
  EXPECT_EQ(parsed, *hex);
  // Empty text, only 63 hex digits, a non-hex first character, and a name glued to the hash
  // without white space are each refused.
  for (const std::string& bad : {std::string(""), line.substr(0, 63) + "  x\n", "g" + line.substr(1),
                                line.substr(0, 64) + "x700.bird\n"}) {
    EXPECT_FALSE(Sha256_ParseLine(bad, parsed)) << bad;
  }
}

}  // namespace
