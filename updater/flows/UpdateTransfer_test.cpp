// The update's loader and firmware phases against the simulated module's
// upgrade entity over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "flows/UpdateFlow.h"
#include "sim/birdtool/birdwriter.h"
#include "sim/modsim/UpgradeEntity.h"
#include "testing/objects_sim.h"
#include "testing/recording_display.h"

namespace {

namespace fs = std::filesystem;
using qvsim::Shot;
using qvsim::UpgradeFaults;

// Deterministic test bytes, truncated to 8 bits. With seed 2, byte 1 is 15 and byte 256 is (2 +
// 3328 + 1) mod 256 = 3, so the (i >> 8) term shifts each 256-byte run and a block stored at a
// wrong 256-byte offset no longer matches.
birdwriter::Bytes Image(size_t n, uint8_t seed) {
  birdwriter::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
  return b;
}

constexpr uint32_t kLoaderAt = 0x10000000;
// The two firmware addresses lie 0x4000 (16384) bytes apart, far beyond the 700-byte image A, so
// the blocks cannot overlap in the simulated flash.
constexpr uint32_t kFlashA = 0x4000;
constexpr uint32_t kFlashB = 0x8000;

// Writes a BIRD file with one loader block and two firmware blocks into a fresh temporary
// directory and opens it before starting the simulation; the member images stay available so each
// test can compare what the module stored against them.
class TransferPhases : public qvtest::SimUpgradeTest {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; its result is
    // copied into dir before the array goes out of scope.
    char pattern[] = "/tmp/qv_transfer_XXXXXX";
    dir = mkdtemp(pattern);
    const std::string path = dir + "/f.bird";
    birdwriter::WriteFile(path, birdwriter::Pack({birdwriter::LoaderBlock(kLoaderAt, loader),
                                                  birdwriter::FirmwareBlock(kFlashA, imageA),
                                                  birdwriter::FirmwareBlock(kFlashB, imageB)}));
    file = std::move(*BirdFile::Open(path));
    Start();
  }
  void TearDown() override {
    SimUpgradeTest::TearDown();
    fs::remove_all(dir);
  }
  // The flow's own search for the module after the loader started; over TCP
  // the link looks up while the module has restarted.
  void AwaitLoader() {
    _reconnect_after_loader(*module, qvtest::kSimSerial);
    // A failed assertion here ends only this helper, not the calling test.
    ASSERT_TRUE(module->isConnected());
  }

  std::string dir;
  birdwriter::Bytes loader = Image(100, 1), imageA = Image(700, 2), imageB = Image(60, 3);
  BirdFile file;
  qvtest::RecordingDisplay display;
};

TEST_F(TransferPhases, ModuleStoresExactlyTheImagesOfTheFile) {
  ASSERT_EQ(_transfer_loader(display, *module, file), aErrNone);
  EXPECT_EQ(upgrade->loader(), loader);
  AwaitLoader();
  ASSERT_EQ(_transfer_firmware(display, *module, file, false, false), aErrNone);
  EXPECT_EQ(upgrade->flash(kFlashA, imageA.size()), imageA);
  EXPECT_EQ(upgrade->flash(kFlashB, imageB.size()), imageB);
  EXPECT_EQ(upgrade->boots(), 1u);
  // Two blocks: the firmware phase counts only the file's firmware blocks, and the loader block
  // sent earlier is not among them.
  EXPECT_TRUE(display.said("Transferred 2 blocks, 768 total bytes"));
}

TEST_F(TransferPhases, UeiBytesModeStoresTheSameImages) {
  ASSERT_EQ(_transfer_loader(display, *module, file), aErrNone);
  AwaitLoader();
  // Same transfer with the last flag set; the stored images must still match byte for byte.
  ASSERT_EQ(_transfer_firmware(display, *module, file, false, true), aErrNone);
  EXPECT_EQ(upgrade->flash(kFlashA, imageA.size()), imageA);
  EXPECT_EQ(upgrade->flash(kFlashB, imageB.size()), imageB);
  bool uei = false;
  // Looks through every packet Received(0x5F) returns for one whose second byte has 10 in its low
  // six bits; packets shorter than two bytes are skipped, so d[1] is never read out of range.
  for (const auto& d : Received(0x5F)) uei = uei || (d.size() > 1 && (d[1] & 0x3F) == 10);
  EXPECT_TRUE(uei) << "no chunk went out as a UEI byte block";
}

struct FirmwareFault {
  const char* name;
  UpgradeFaults faults;
  aErr result;
  int retries;  // "  Retry n" lines expected
  uint32_t boots;
};

UpgradeFaults Sums(int nth, int times) {
  UpgradeFaults f;
  f.wrong_sum = Shot{nth, times};
  return f;
}
UpgradeFaults PrepareStatus(int nth) {
  UpgradeFaults f;
  f.prepare_status = Shot{nth, 1};
  f.status = 1;
  return f;
}

class FirmwareRetries : public TransferPhases, public testing::WithParamInterface<FirmwareFault> {};

TEST_P(FirmwareRetries, BlockRetriedAtMostFiveTimesAndPrepareRefusalEndsAtOnce) {
  const FirmwareFault& c = GetParam();
  ASSERT_EQ(_transfer_loader(display, *module, file), aErrNone);
  AwaitLoader();
  upgrade->set_faults(c.faults);
  // Traces: Sums(1, 4) fails the first try and three retries, succeeds on retry 4 and boots once;
  // Sums(1, 5) fails all five tries, ends after retry 4 with aErrInvalidOption and never boots; a
  // refused prepare fails at once with no retry line.
  EXPECT_EQ(_transfer_firmware(display, *module, file, false, false), c.result);
  int retries = 0;
  // Keeps the highest retry number printed, so retries is 4 only if the fourth retry line
  // appeared.
  for (int i = 1; i <= 5; ++i)
    if (display.said("  Retry " + std::to_string(i))) retries = i;
  EXPECT_EQ(retries, c.retries);
  EXPECT_FALSE(display.said("  Retry 5"));
  EXPECT_EQ(upgrade->boots(), c.boots);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareRetries,
    testing::Values(FirmwareFault{"FourBadSumsThenGood", Sums(1, 4), aErrNone, 4, 1},
                    FirmwareFault{"FiveBadSums", Sums(1, 5), aErrInvalidOption, 4, 0},
                    FirmwareFault{"PrepareRefused", PrepareStatus(1), aErrInvalidOption, 0, 0}),
    [](const testing::TestParamInfo<FirmwareFault>& info) { return std::string(info.param.name); });

TEST_F(TransferPhases, LoaderPrepareTimeoutStillSendsTheBlock) {
  // The simulated loader takes the block without answering the prepare.
  UpgradeFaults f;
  f.silent_prepare = Shot{1, 1};
  upgrade->set_faults(f);
  EXPECT_EQ(_transfer_loader(display, *module, file), aErrNone);
  EXPECT_EQ(upgrade->loader(), loader);
  size_t pieces = 0;
  // Counts packets whose second byte is 1; each comparison adds 0 or 1.
  for (const auto& d : Received(0x5F)) pieces += d.size() > 1 && d[1] == 1;
  EXPECT_GT(pieces, 0u);
}

TEST_F(TransferPhases, LoaderBlockNotTakenIsNeverStarted) {
  UpgradeFaults f;
  f.silent_piece = Shot{2, -1};
  upgrade->set_faults(f);
  // With pieces unanswered from the second one on, the loader phase fails with aErrPacket and the
  // module stays in firmware mode, never told to start the loader.
  EXPECT_EQ(_transfer_loader(display, *module, file), aErrPacket);
  EXPECT_EQ(upgrade->mode(), qvsim::UpgradeEntity::Mode::Firmware);
  EXPECT_FALSE(display.said("Starting Load on Device"));
}

// A lost piece reply or a wrong checksum costs the block one more try, not
// the update: two tries lose a piece, the next two meet a wrong checksum.
TEST_F(TransferPhases, LoaderBlockRefusedFourTimesIsTakenOnTheFifthTry) {
  UpgradeFaults f;
  f.silent_piece = Shot{2, 2};
  f.wrong_sum = Shot{1, 2};
  upgrade->set_faults(f);
  EXPECT_EQ(_transfer_loader(display, *module, file), aErrNone);
  // Unlike the never-taken case, the module has switched to loader mode, so the accepted block was
  // started.
  EXPECT_EQ(upgrade->mode(), qvsim::UpgradeEntity::Mode::Loader);
  EXPECT_EQ(upgrade->loader(), loader);
}

}  // namespace
