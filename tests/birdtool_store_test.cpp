// birdtool as a program: what it packs loads with BirdFile, and what its
// listing says agrees with BirdFile's look-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/birdtool/birdwriter.h"
#include "store/BirdFile.h"
#include "testing/noise.h"

using birdwriter::Bytes;
using testing::HasSubstr;

namespace {

class BirdTool : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of its template in place, so the template has to be a
    // writable array and not a string literal.
    char pattern[] = "/tmp/birdtool_test.XXXXXX";
    // mkdtemp returns the array it was given, so dir takes a copy of the path before that array
    // goes out of scope.
    dir = mkdtemp(pattern);
  }
  // remove_all deletes the directory together with everything the tool wrote into it, including
  // the captured stderr file.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs birdtool with `args`; returns its exit code and standard output.
  int Run(const std::string& args, std::string& out) {
    // Standard error is sent to a file in the temporary directory, so only standard output comes
    // through the pipe into `out`. The arguments are joined without quoting, so the shell splits
    // them on spaces.
    const std::string cmd = std::string(QV_BIN_DIR) + "/birdtool " + args + " 2>" + dir + "/stderr";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    out.clear();
    // Reads the pipe in 4096-byte chunks until fread returns 0 at end of stream, appending exactly
    // `got` bytes each time.
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    // pclose waits for the shell to finish and returns its raw wait status, not the exit code
    // itself.
    const int status = pclose(p);
    // A normal exit gives its exit code. Death by a signal gives -1, the same value as a failed
    // popen, so tests that expect non-zero treat both as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns the full path, although the tests mostly rebuild the path from dir themselves.
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string full = dir + "/" + name;
    birdwriter::WriteFile(full, bytes);
    return full;
  }

  // Noise: a regular pattern would inflate beyond what a reader accepts.
  static Bytes Image(size_t n, uint32_t seed) {
    const std::string noise = qvtest::Noise(n, seed);
    return Bytes(noise.begin(), noise.end());
  }

  std::string dir;
};

}  // namespace

// Packs a loader with flags 3 and a firmware image into a generic file. It then checks three
// things: that BirdFile reads the fields back, that `info` prints the very values BirdFile
// computes, and that `unpack` returns both original images.
TEST_F(BirdTool, PackedFile_LoadsAndInfoAgreesWithBirdFile) {
  const Bytes loader = Image(700, 1), firmware = Image(20000, 2);
  Write("loader.bin", loader);
  Write("firmware.bin", firmware);
  std::string out;
  ASSERT_EQ(Run("pack -o " + dir + "/x.bird --loader 0x10000000:" + dir + "/loader.bin:3 --firmware 0x1000:" + dir +
                    "/firmware.bin --build 4242 --version 2.11.2 --generic --model QV-HUB --serial-offset 0x1100"
                    " --descriptor-offset 0x1200 --loader-start 0x20000800",
                out),
            0);

  const BirdFile f(dir + "/x.bird");
  EXPECT_TRUE(BirdFile::VerifyFile(dir + "/x.bird"));
  // The two images and the options given are expected to produce exactly five blocks.
  ASSERT_EQ(f.blockCount, 5u);
  EXPECT_EQ(f.FindBlocks(BirdFile::LOADER_BLOCK).at(0).flags, 3);
  EXPECT_EQ(f.FindBlocks(BirdFile::LOADER_BLOCK).at(0).address, 0x10000000u);
  const BirdBlock fw = f.FindBlocks(BirdFile::FIRMWARE_BLOCK).at(0);
  // A block's image follows the first 4 bytes of its data, so those bytes are skipped before
  // comparing.
  EXPECT_EQ(Bytes(fw.data + 4, fw.data + fw.length), firmware);
  // A generic pack still has a serial number block; its number reads as 0, as checked further
  // down.
  EXPECT_TRUE(f.hasSerialNumberBlock);

  ASSERT_EQ(Run("info " + dir + "/x.bird", out), 0);
  // Nine bytes hold eight zero-padded uppercase hex digits plus the terminating NUL, which is the
  // form `info` prints.
  char checksum[9];
  std::snprintf(checksum, sizeof checksum, "%08X", f.checksum);
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", f.GetSerialNumber());
  EXPECT_THAT(out, HasSubstr("blocks: 5 (declared 5)\n"));
  EXPECT_THAT(out, HasSubstr("checksum: " + std::string(checksum) + " (ok)\n"));
  EXPECT_THAT(out, HasSubstr("build: " + std::to_string(f.GetBuild()) + "\n"));
  EXPECT_THAT(out, HasSubstr("version: " + f.GetVersion() + "\n"));
  EXPECT_THAT(out, HasSubstr("serial: " + std::string(serial) + "\n"));
  EXPECT_THAT(out, HasSubstr("model: QV-HUB\n"));
  EXPECT_TRUE(f.ValidateModel("QV-HUB"));
  EXPECT_THAT(out, HasSubstr("serial 0x00001100 descriptor 0x00001200"));
  // The loader start address given with --loader-start becomes the address of a 4-byte block of
  // type 5.
  EXPECT_THAT(out, HasSubstr("type 5 (loader-start) flags 0 length 4 address 0x20000800"));
  EXPECT_EQ(f.GetBuild(), 4242u);
  EXPECT_EQ(f.GetVersion(), "2.11.2");
  EXPECT_EQ(f.GetSerialNumber(), 0u);

  // unpack names each file by block index, type name and eight-digit hex address. For example,
  // block 1 at 0x1000 becomes 01-firmware-00001000.bin.
  ASSERT_EQ(Run("unpack " + dir + "/x.bird " + dir + "/out", out), 0);
  Bytes back;
  ASSERT_TRUE(birdwriter::ReadFile(dir + "/out/01-firmware-00001000.bin", back));
  EXPECT_EQ(back, firmware);
  ASSERT_TRUE(birdwriter::ReadFile(dir + "/out/00-loader-10000000.bin", back));
  EXPECT_EQ(back, loader);
}

// A wrong checksum is only reported and still exits 0. A short file, an untagged stream or a
// missing file makes `info` exit 1.
TEST_F(BirdTool, Info_ReportsChecksumMismatchAndBadInput) {
  Bytes content = birdwriter::Content({birdwriter::FirmwareBlock(0, Image(50, 1))});
  // The low bit of the last content byte is flipped after Content has built the block content. The
  // test then expects `info` to find the checksum disagreeing.
  content.back() ^= 1;
  Write("bad_sum.bird", birdwriter::Wrap(content));
  Write("short.bird", Bytes{'b', 'i', 'r'});
  // This file carries the full four-character tag but is followed by bytes that are not a zlib
  // stream.
  Write("not_zlib.bird", Bytes{'b', 'i', 'r', 'd', 1, 1, 9, 9, 9});
  std::string out;
  EXPECT_EQ(Run("info " + dir + "/bad_sum.bird", out), 0);
  EXPECT_THAT(out, HasSubstr("(MISMATCH)"));
  EXPECT_EQ(Run("info " + dir + "/short.bird", out), 1);
  EXPECT_EQ(Run("info " + dir + "/not_zlib.bird", out), 1);
  EXPECT_EQ(Run("info " + dir + "/missing.bird", out), 1);
}

// A recovery image only works when the Updater's descrambling, keyed by the
// same fingerprint, gives the plain image back; loader blocks stay plain.
TEST_F(BirdTool, ScrambledFirmware_DescramblesWithTheSameFingerprintOnly) {
  const Bytes firmware = Image(1000, 7), loader = Image(64, 8);
  Write("fw.bin", firmware);
  Write("ld.bin", loader);
  std::string out;
  // The four scramble words are read as hex with or without a 0x prefix: 0x1234ABCD, 5, FFFFFFFF
  // and 80000000 match the words of `right`.
  ASSERT_EQ(Run("pack -o " + dir + "/r.bird --loader 0x10000000:" + dir + "/ld.bin --firmware 0x8000:" + dir +
                    "/fw.bin --scramble 0x1234ABCD,5,FFFFFFFF,80000000",
                out),
            0);
  const uint32_t right[4] = {0x1234ABCD, 5, 0xFFFFFFFF, 0x80000000};
  // This key differs from `right` only in the lowest bit of its last word.
  const uint32_t wrong[4] = {0x1234ABCD, 5, 0xFFFFFFFF, 0x80000001};
  // Each pass opens the file anew, because DecodeFirmwareBlocks rewrites the loaded firmware bytes
  // in place.
  for (const auto& [key, plain] : {std::pair{right, true}, std::pair{wrong, false}}) {
    BirdFile f(dir + "/r.bird");
    // The block copies keep pointers into f's data, so the comparison after decoding sees the
    // bytes the decode wrote.
    const auto fw = f.FindBlocks(BirdFile::FIRMWARE_BLOCK);
    const auto ld = f.FindBlocks(BirdFile::LOADER_BLOCK);
    ASSERT_EQ(fw.size(), 1u);
    ASSERT_EQ(ld.size(), 1u);
    // Before decoding, the stored firmware must differ from the plain image under both keys.
    EXPECT_NE(Bytes(fw[0].data + 4, fw[0].data + fw[0].length), firmware);
    f.DecodeFirmwareBlocks(key);
    EXPECT_EQ(Bytes(fw[0].data + 4, fw[0].data + fw[0].length) == firmware, plain);
    EXPECT_EQ(fw[0].address, 0x8000u);
    // Loader bytes must come out unchanged whichever key was used.
    EXPECT_EQ(Bytes(ld[0].data + 4, ld[0].data + ld[0].length), loader);
  }
}

// Every bad command must exit non-zero and must leave no output file behind.
TEST_F(BirdTool, Pack_RejectsBadArguments) {
  Write("img.bin", Image(10, 0));
  // Zeros compress to a tiny stream that inflates past the readers' limit, which the noise from
  // Image never does.
  Write("zeros.bin", Bytes(100000, 0));
  const char* bad[] = {
      "pack --build 1",                                   // no output
      "pack -o OUT --firmware nocolon",                   // no address
      "pack -o OUT --firmware 0x10:DIR/missing.bin",      // unreadable image
      "pack -o OUT --firmware 0x10:DIR/img.bin:8",        // flags above 7
      "pack -o OUT --serial 12G4",                        // not hexadecimal
      "pack -o OUT --build 99999999999",                  // above 32 bits
      "pack -o OUT --scramble 1,2,3",                     // three key words
      "pack -o OUT --scramble 1,2,3,123456789",           // a word above 32 bits
      "pack -o OUT --firmware 0:DIR/zeros.bin",           // inflates beyond what readers accept
      "frobnicate",
  };
  // args is taken by value so that its OUT and DIR placeholders can be replaced in place.
  for (std::string args : bad) {
    // find restarts from the beginning after each replacement, so every occurrence of the
    // placeholder is replaced.
    for (size_t at; (at = args.find("OUT")) != std::string::npos;) args.replace(at, 3, dir + "/o.bird");
    for (size_t at; (at = args.find("DIR")) != std::string::npos;) args.replace(at, 3, dir);
    std::string out;
    EXPECT_NE(Run(args, out), 0) << args;
    // This is checked for every case, since a file left behind by one case would otherwise hide
    // the others.
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.bird")) << args;
  }
}
