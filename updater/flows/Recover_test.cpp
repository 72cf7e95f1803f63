// Recovery steps against the LPC boot ROM program on a pseudo-terminal: what
// reaches the flash, in which steps, and when the flow must stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"
#include "flows/Recovery.h"
#include "sim/birdtool/birdwriter.h"
#include "store/BirdFile.h"
#include "testing/process.h"
#include "testing/recording_display.h"

using birdwriter::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

using qvtest::RecordingDisplay;

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = uint8_t(x);
  }
  return b;
}

BirdFile Image(const std::vector<birdwriter::Block>& blocks) {
  const Bytes file = birdwriter::Pack(blocks);
  BirdFile image;
  EXPECT_TRUE(image.LoadBytes(file.data(), file.size()));
  return image;
}

// The ROM program with its flash written out on stop; `events` are the lines
// it printed after its pty line (sync, erase, write, copy, go).
class LpcRom {
 public:
  explicit LpcRom(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {qvtest::program("lpcisp_sim"), "--serial", "0x11,0x22,0x33,0xACFAECEA",
                                     "--flash-out", dir / "flash.bin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<qvtest::Program>(argv);
  }
  std::string Path() const { return sim->pty_path(); }
  // Stops the ROM; its events and flash.
  void Stop() {
    sim->stop();
    const std::string& rest = sim->output();
    for (size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1)
      events.push_back(rest.substr(at, nl - at));
    std::ifstream in(dir / "flash.bin", std::ios::binary);
    flash.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(kind, 0) == 0) out.push_back(e);
    return out;
  }

  qvtest::TempDir dir;
  std::unique_ptr<qvtest::Program> sim;
  std::vector<std::string> events;
  Bytes flash;
};

// The fingerprint step leaves the ROM synchronised, as the flow relies on.
bool Synchronise(const LpcRom& rom, Fingerprint& fp) { return _get_fingerprint_lpc(rom.Path(), 115200, fp); }

TEST(LpcFingerprint, ReadsTheSerialWordsInRomOrder) {
  LpcRom rom;
  Fingerprint fp;
  ASSERT_TRUE(Synchronise(rom, fp));
  EXPECT_THAT(fp.word, ElementsAre(0x11u, 0x22u, 0x33u, 0xACFAECEAu));
}

// A port that is no serial device or a ROM that does not answer sensibly is
// no LPC, and leaves the fingerprint as it was.
TEST(LpcFingerprint, NoRomOrNoAnswer_FailsWithFingerprintUntouched) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;  // empty: the port is "USB"
  } cases[] = {
      {"USB port", {}},
      {"silent ROM", {"--fault", "silent-after=0"}},
      {"N refused", {"--fault", "error=N:1"}},
      {"garbage", {"--fault", "garbage=20"}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<LpcRom> rom;
    if (!c.faults.empty()) rom = std::make_unique<LpcRom>(c.faults);
    Fingerprint fp;
    fp.word[2] = 0x5A5A5A5A;
    EXPECT_FALSE(_get_fingerprint_lpc(rom ? rom->Path() : RECOVERY_HID_PORT, 115200, fp)) << c.what;
    EXPECT_THAT(fp.word, ElementsAre(0u, 0u, 0x5A5A5A5Au, 0u)) << c.what;
  }
}

// A 10000-byte block at 0x8000 crosses three 4 KiB sectors: three RAM writes,
// each copied into its own prepared sector with a whole copy length; the
// odd-sized block after it is padded to whole words with erased flash.
TEST(LpcRecovery, BlocksWrittenInSectorStepsAndFirmwareStarted) {
  LpcRom rom;
  const Bytes big = Noise(10000, 1), odd = Noise(1001, 2);
  BirdFile image = Image({birdwriter::FirmwareBlock(0x8000, big), birdwriter::FirmwareBlock(0x20000, odd)});
  RecordingDisplay display;
  Fingerprint fp;
  ASSERT_TRUE(Synchronise(rom, fp));
  EXPECT_TRUE(_recover_firmware_lpc(display, image, rom.Path(), 115200, fp));
  rom.Stop();

  EXPECT_THAT(rom.Of("erase"), ElementsAre("erase 0 29"));
  EXPECT_THAT(rom.Of("copy"), ElementsAre("copy 32768 268439552 4096", "copy 36864 268439552 4096",
                                          "copy 40960 268439552 4096", "copy 131072 268439552 1024"));
  EXPECT_THAT(rom.Of("write"), ElementsAre("write 268439552 4096", "write 268439552 4096", "write 268439552 1808",
                                           "write 268439552 1004"));
  EXPECT_THAT(rom.Of("go"), ElementsAre("go 0x00000000"));
  ASSERT_GE(rom.flash.size(), 0x20000u + 1004);
  EXPECT_EQ(Bytes(rom.flash.begin() + 0x8000, rom.flash.begin() + 0x8000 + 10000), big);
  EXPECT_EQ(Bytes(rom.flash.begin() + 0x20000, rom.flash.begin() + 0x20000 + 1001), odd);
  EXPECT_THAT(Bytes(rom.flash.begin() + 0x20000 + 1001, rom.flash.begin() + 0x20000 + 1004),
              ElementsAre(0xFF, 0xFF, 0xFF));
  EXPECT_THAT(display.infos, ElementsAre("Transferring firmware block 1 of 1, 10000 bytes",
                                         "Transferring firmware block 2 of 1, 1001 bytes",
                                         "Transferred 1 blocks, 11001 total bytes", "Rebooting Device"));
  EXPECT_THAT(display.errors, IsEmpty());
}

// A block of 4 payload bytes ends the transfer: what follows is not written.
TEST(LpcRecovery, FourBytePayloadEndsTheBlockLoop) {
  LpcRom rom;
  BirdFile image = Image({birdwriter::FirmwareBlock(0, Noise(256, 3)), birdwriter::FirmwareBlock(0x1000, Bytes(4, 0)),
                          birdwriter::FirmwareBlock(0x2000, Noise(256, 4))});
  RecordingDisplay display;
  Fingerprint fp;
  ASSERT_TRUE(Synchronise(rom, fp));
  EXPECT_TRUE(_recover_firmware_lpc(display, image, rom.Path(), 115200, fp));
  rom.Stop();
  EXPECT_THAT(rom.Of("copy"), ElementsAre("copy 0 268439552 256"));
  EXPECT_THAT(rom.Of("go"), ElementsAre("go 0x00000000"));
  EXPECT_THAT(display.infos, testing::Contains("Transferred 2 blocks, 256 total bytes"));
}

// Every failure stops before the firmware is started; a ROM that refuses to
// switch echo back on has not surely taken the last commands either.
TEST(LpcRecovery, RomFailures_ReportFailureAndNeverStartTheFirmware) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    size_t copies;
    const char* error;  // display error, "" for none
  } cases[] = {
      {"unlock refused", {"--fault", "error=U:3"}, 0, ""},
      {"erase refused", {"--fault", "error=E:9"}, 0, ""},
      {"RESEND storm", {"--fault", "resend-writes=50"}, 0, ""},
      {"copy refused", {"--fault", "error=C:11"}, 0, ""},
      {"echo not restored", {"--fault", "error=A:1:2"}, 2, "Recovery Error transfering data to device ==> ["},
      {"ROM goes silent mid-write", {"--fault", "silent-after=2000"}, 0, ""},
  };
  for (const auto& c : cases) {
    LpcRom faulty(c.faults);
    Fingerprint fp;
    ASSERT_TRUE(Synchronise(faulty, fp)) << c.what;
    BirdFile image = Image({birdwriter::FirmwareBlock(0, Noise(8192, 5))});
    RecordingDisplay display;
    EXPECT_FALSE(_recover_firmware_lpc(display, image, faulty.Path(), 115200, fp)) << c.what;
    faulty.Stop();
    EXPECT_THAT(faulty.Of("go"), IsEmpty()) << c.what;
    EXPECT_EQ(faulty.Of("copy").size(), c.copies) << c.what;
    if (*c.error) {
      ASSERT_EQ(display.errors.size(), 1u) << c.what;
      EXPECT_THAT(display.errors[0], HasSubstr(c.error)) << c.what;
    } else {
      EXPECT_THAT(display.errors, IsEmpty()) << c.what;
    }
  }
}

// The loader blocks reach the i.MX boot ROM at their own addresses, in file
// order, and the ROM jumps to the start the image names.
TEST(RecoveryLoader, BlocksWrittenInOrderThenJumpToStart) {
  qvtest::Program sim({qvtest::program("imxsdp_sim")});
  ASSERT_FALSE(sim.pty_path().empty());
  BirdFile image = Image({birdwriter::LoaderBlock(0x00910000, Noise(2500, 6)),
                          birdwriter::LoaderBlock(0x00920000, Noise(100, 7)),
                          birdwriter::FirmwareBlock(0, Noise(64, 8)), birdwriter::LoaderStartBlock(0x00910400)});
  RecordingDisplay display;
  EXPECT_EQ(_transfer_recovery_loader(display, image, sim.pty_path()), aErrNone);
  EXPECT_EQ(sim.read_line(5000), "write 0x00910000 2500");
  EXPECT_EQ(sim.read_line(5000), "write 0x00920000 100");
  EXPECT_EQ(sim.read_line(5000), "jump 0x00910400");
}

// A ROM that cannot be reached or does not take a block is never told to jump.
TEST(RecoveryLoader, RefusedOrMissingRom_ReportsWithoutJump) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // empty: no ROM at all
    aErr result;
  } cases[] = {
      {"no port", {}, aErrNotReady},
      {"write not completed", {"--fault", "fail-complete"}, aErrConnection},
      {"silent ROM", {"--fault", "silent"}, aErrConnection},
  };
  for (const auto& c : cases) {
    std::unique_ptr<qvtest::Program> sim;
    if (!c.args.empty()) {
      std::vector<std::string> argv = {qvtest::program("imxsdp_sim")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      sim = std::make_unique<qvtest::Program>(argv);
    }
    BirdFile image = Image({birdwriter::LoaderBlock(0x00910000, Noise(300, 9))});
    RecordingDisplay display;
    EXPECT_EQ(_transfer_recovery_loader(display, image, sim ? sim->pty_path() : "/dev/null/none"), c.result) << c.what;
    if (sim) {
      sim->stop();
      EXPECT_THAT(sim->output(), Not(HasSubstr("jump"))) << c.what;
    }
  }
}

// With a BIRD file the serial number must be the module's own: the default
// loader serial number cannot say which module the file belongs to.
TEST(ImxFingerprint, BirdFileWithoutSerial_RefusedBeforeTouchingTheRom) {
  qvtest::TempDir dir;
  RecordingDisplay display;
  Updater updater("http://127.0.0.1:9/none", (dir / "store").c_str(), display);
  Fingerprint fp;
  EXPECT_FALSE(_get_fingerprint_imx(display, updater, "/dev/null/none", 0, dir / "x.bird", fp, true));
  EXPECT_THAT(display.errors,
              ElementsAre("Add serial number or remove the bird filename to use a default recovery image."));
}

// Images that cannot restore a module are refused after the identification
// and before the flash is unlocked or erased.
TEST(LpcRecoverFirmware, UnusableImage_RefusedBeforeTheFlashIsTouched) {
  struct Case {
    const char* what;
    std::vector<birdwriter::Block> blocks;  // empty: no file at all
    const char* error;
  } cases[] = {
      {"generic image",
       {birdwriter::FirmwareBlock(0, Noise(512, 10)), birdwriter::SerialOffsetBlock(0x100, 0)},
       "Updater does not support offline recovery"},
      {"no firmware blocks", {birdwriter::LoaderBlock(0x10000000, Noise(512, 11))}, "Failed to load bird file"},
      {"missing file", {}, "Failed to load bird file"},
  };
  for (const auto& c : cases) {
    LpcRom rom;
    const std::string file = rom.dir / "image.bird";
    if (!c.blocks.empty()) birdwriter::WriteFile(file, birdwriter::Pack(c.blocks));
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:9/none", (rom.dir / "store").c_str(), display);
    EXPECT_FALSE(updater.Recover_Firmware(rom.Path(), 0, 115200, 0x40F5849A, file, false)) << c.what;
    rom.Stop();
    EXPECT_EQ(updater.device_kind, RECOVERY_KIND_LPC) << c.what;
    ASSERT_FALSE(display.errors.empty()) << c.what;
    EXPECT_EQ(display.errors.back(), c.error) << c.what;
    EXPECT_THAT(rom.events, ElementsAre(testing::StartsWith("sync"))) << c.what;
  }
}

TEST(RecoveryLoaderStart, FirstWholeStartBlockElseDefault) {
  struct Case {
    std::vector<birdwriter::Block> blocks;
    uint32_t start;
  } cases[] = {
      {{birdwriter::LoaderBlock(0x900000, Bytes(16, 1))}, RECOVERY_LOADER_START},
      {{birdwriter::LoaderStartBlock(0x00910000), birdwriter::LoaderStartBlock(0x20)}, 0x00910000},
      {{birdwriter::Block{birdwriter::LOADER_START, 0, {0x12, 0x34}}}, RECOVERY_LOADER_START},
  };
  for (const auto& c : cases) EXPECT_EQ(_recovery_loader_start(Image(c.blocks)), c.start);
}

}  // namespace
