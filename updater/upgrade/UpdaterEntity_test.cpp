// UpdaterEntity end to end against the simulated module over TCP on
// 127.0.0.1 and over a pseudo-terminal.
#include "upgrade/UpdaterEntity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>

#include "cli/Log.h"
#include "objects/SystemClass.h"
#include "sim/modsim/PtyServer.h"
#include "sim/modsim/UpgradeEntity.h"
#include "testing/link_sim.h"
#include "testing/objects_sim.h"
#include "testing/log_capture.h"
#include "testing/recording_display.h"
#include "upgrade/UpgradeProtocol.h"

namespace {

using namespace qvtest;
using Lumivard::Quorvanta::UpdaterEntity;
using qvsim::Shot;
using qvsim::UpgradeConfig;
using qvsim::UpgradeFaults;

// Builds block data the way the entity expects it: a 4-byte big-endian load address, then
// imageLength pattern bytes that depend on seed and position. For example, Block(0x00004000, 3, 7)
// gives 00 00 40 00 07 14 21.
Bytes Block(uint32_t address, size_t imageLength, uint8_t seed) {
  Bytes b{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  for (size_t i = 0; i < imageLength; ++i) b.push_back(uint8_t(seed + i * 13 + (i >> 8)));
  return b;
}

constexpr uint32_t kLoaderBase = 0x10000000;
constexpr uint32_t kFlashAt = 0x00004000;

// Runs the entity against the simulated module set up by SimUpgradeTest, and reads back what the
// module received.
class UpdaterEntityTest : public SimUpgradeTest {
 protected:
  // Upgrade requests the module received with sub-command sub, each starting with 0x5F and the
  // sub-command byte. The size check keeps d[1] inside the packet.
  std::vector<Bytes> Sent(uint8_t sub) {
    std::vector<Bytes> out;
    for (const Bytes& d : Received(0x5F))
      if (d.size() > 1 && d[1] == sub) out.push_back(d);
    return out;
  }
  // Prepares and sends a loader image (block data: address, then bytes).
  void SendLoader(UpdaterEntity& e, const Bytes& loader) {
    // TransferPrepare needs a block size argument, but this helper only uses the prepare for its
    // side effect on the module, so the size is discarded.
    uint16_t size = 0;
    ASSERT_EQ(e.TransferPrepare(loader.data(), loader.size(), 0, size), aErrNone);
    ASSERT_EQ(e.LoaderTransfer(loader.data(), loader.size()), aErrNone);
  }
  // The loader phase as the update flow runs it, then the reconnect the flow
  // makes when the module restarted into its loader.
  void EnterLoader() {
    // The loader phase uses its own entity, as the header's one-phase-per-entity contract asks.
    UpdaterEntity e;
    e.init(module.get(), 0);
    ASSERT_EQ(e.LoaderInit(), aErrNone);
    const Bytes loader = Block(kLoaderBase, 100, 1);
    ASSERT_NO_FATAL_FAILURE(SendLoader(e, loader));
    ASSERT_EQ(e.LoaderStart(), aErrNone);
    // The module holds the image without its 4-byte address.
    ASSERT_EQ(upgrade->loader(), Bytes(loader.begin() + 4, loader.end()));
    ASSERT_EQ(upgrade->mode(), qvsim::UpgradeEntity::Mode::Loader);
    Reconnect();
    // Clearing the log here leaves Sent() with only the traffic of the phase under test.
    sim->clear_log();
  }
  // The host starts a fresh session itself once the module is back.
  void Reconnect() {
    // The module needs time to restart. Disconnecting first lets reconnect start from a clean
    // link, and the loop allows up to 20 tries, 100 ms apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the module's restart
    module->disconnect();
    for (int i = 0; i < 20 && module->reconnect() != aErrNone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(module->isConnected());
  }
};

TEST_F(UpdaterEntityTest, WholeUpdate_FlashHoldsImageAndModuleReportsNewBuild) {
  Start(UpgradeConfig{.next_version = 0x2F021001, .next_build = 99528558});
  EnterLoader();
  UpdaterEntity e;
  // skipWait is true, so LoaderReboot stops after its first look at the link.
  e.init(module.get(), 0, true, true);
  const Bytes block = Block(kFlashAt, 1000, 7);
  uint16_t size = 0;
  ASSERT_EQ(e.TransferPrepare(block.data(), block.size(), 1, size), aErrNone);
  // A 1000-byte image with a block size of 512 goes as two chunks: 512 bytes, then 488.
  EXPECT_EQ(size, 512);
  RecordingDisplay display;
  ASSERT_EQ(e.FirmwareTransfer(block.data(), block.size(), size, display), aErrNone);
  EXPECT_EQ(upgrade->flash(kFlashAt, 1000), Bytes(block.begin() + 4, block.end()));
  const std::vector<Bytes> writes = Sent(5);
  // One write per chunk, each carrying the chunk length big-endian: 512 = 0x0200 and 488 = 0x01E8.
  EXPECT_EQ(writes, (std::vector<Bytes>{{0x5F, 0x05, 0x02, 0x00}, {0x5F, 0x05, 0x01, 0xE8}}));
  ASSERT_EQ(display.progress.size(), 2u);
  // Progress is counted against the whole block, address included (1004 bytes). After the first
  // chunk, 1004 - 488 = 516 bytes are done.
  EXPECT_DOUBLE_EQ(display.progress[0], 516.0 / 1004.0);
  EXPECT_DOUBLE_EQ(display.progress[1], 1.0);
  EXPECT_EQ(display.shown, (std::vector<bool>{true, false}));

  ASSERT_EQ(e.LoaderReboot(display), aErrNone);
  // A link that is already gone by the first look shows no spinner at all.
  EXPECT_LE(display.spinner.size(), 2u) << "waited past the first poll";
  ASSERT_FALSE(display.spinner.empty());
  EXPECT_FALSE(display.spinner.back());
  EXPECT_EQ(upgrade->boots(), 1u);
  // The reboot restarts the module, so the host has to reconnect before it can query the version
  // and build.
  Reconnect();
  Lumivard::Quorvanta::SystemClass system;
  system.init(module.get(), 0);
  uint32_t version = 0, build = 0;
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, 0x2F021001u);
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 99528558u);
}

TEST_F(UpdaterEntityTest, UEIBytesWithPooledPackets_FlashHoldsImage) {
  Start();
  EnterLoader();
  UpdaterEntity e;
  e.init(module.get(), 0);
  // UEI support switches every chunk to a single setUEIBytes call instead of acknowledged data
  // pieces.
  ASSERT_EQ(e.CheckUEIDataSupport(), aErrNone);
  EXPECT_TRUE(e.usesUEIData());
  EXPECT_EQ(e.CheckPooledPacketsSupport(), aErrNone);
  const Bytes block = Block(kFlashAt, 2000, 3);
  uint16_t size = 0;
  ASSERT_EQ(e.TransferPrepare(block.data(), block.size(), 0, size), aErrNone);
  RecordingDisplay display;
  ASSERT_EQ(e.FirmwareTransfer(block.data(), block.size(), size, display), aErrNone);
  EXPECT_EQ(upgrade->flash(kFlashAt, 2000), Bytes(block.begin() + 4, block.end()));
  EXPECT_TRUE(Sent(1).empty()) << "data pieces sent in UEI mode";
  // A 2000-byte image at the default block size makes four chunks (512, 512, 512, 464), and each
  // chunk gets one sum request.
  EXPECT_EQ(Sent(4).size(), 4u) << "one sum per chunk";
}

// One loader chunk of 60 bytes against a module fault.
struct ChunkCase {
  const char* name;
  UpgradeFaults faults;
  bool verify;
  aErr result;
  // Counts include resent pieces.
  size_t pieces;  // data requests the module received
  size_t sums;    // sum requests the module received
};

// Builds an UpgradeFaults where only the member named through the pointer-to-member carries the
// shot s.
UpgradeFaults F(Shot UpgradeFaults::*field, Shot s) {
  UpgradeFaults f;
  f.*field = s;
  return f;
}

class ChunkFaultsTest : public UpdaterEntityTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkFaultsTest, ResultAndTrafficMatchTheFault) {
  const ChunkCase& c = GetParam();
  Start();
  upgrade->set_faults(c.faults);
  LogCapture log(0);
  UpdaterEntity e;
  // verify decides whether _block_transfer sends the sum request after the pieces.
  e.init(module.get(), 0, c.verify, false);
  const Bytes loader = Block(kLoaderBase, 60, 9);
  uint16_t size = 0;
  ASSERT_EQ(e.TransferPrepare(loader.data(), loader.size(), 0, size), aErrNone);
  EXPECT_EQ(e.LoaderTransfer(loader.data(), loader.size()), c.result);
  const std::vector<Bytes> pieces = Sent(1);
  EXPECT_EQ(pieces.size(), c.pieces);
  EXPECT_EQ(Sent(4).size(), c.sums);
  if (c.result == aErrNone) {
    // 28 and 10 are the 26- and 8-byte pieces, each with its command and sub-command bytes in
    // front.
    EXPECT_EQ(pieces.front().size(), 28u);
    EXPECT_EQ(pieces.back().size(), 10u);
  }
  if (c.result == aErrInvalidOption) {
    // The host checksum is the plain byte sum of the image. The wrong_sum fault makes the module
    // report that sum plus 1.
    const uint32_t sum = std::accumulate(loader.begin() + 4, loader.end(), 0u);
    char line[96];
    std::snprintf(line, sizeof line, "Unable to validate transfer [00] [%08X != %08X]", sum, sum + 1);
    // LogCapture(0) keeps only level-0 messages, and the mismatch line is logged at that level.
    EXPECT_NE(log.text().find(line), std::string::npos) << "mismatch not logged with every package off";
  }
}

INSTANTIATE_TEST_SUITE_P(
    UpdaterEntity, ChunkFaultsTest,
    testing::Values(ChunkCase{"Clean_ThreePiecesOneSum", {}, true, aErrNone, 3, 1},
                    ChunkCase{"NoVerify_NoSumRequest", {}, false, aErrNone, 3, 0},
                    ChunkCase{"WrongCountOnce_PieceResentCountedOnce", F(&UpgradeFaults::wrong_count, {2, 1}), true,
                              aErrNone, 4, 1},
                    ChunkCase{"WrongCountForever_GivesUpAfterBoundedResends",
                              F(&UpgradeFaults::wrong_count, {1, -1}), true, aErrPacket, 9, 0},
                    ChunkCase{"SilentPiece_PacketError", F(&UpgradeFaults::silent_piece, {2, 1}), true, aErrPacket, 2,
                              0},
                    ChunkCase{"WrongSum_InvalidOption", F(&UpgradeFaults::wrong_sum, {1, 1}), true, aErrInvalidOption,
                              3, 1}),
    [](const auto& i) { return std::string(i.param.name); });

struct PrepareCase {
  const char* name;
  UpgradeConfig config;
  UpgradeFaults faults;
  aErr result;
};

class PrepareTest : public UpdaterEntityTest, public testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareTest, RefusalsAndSilence) {
  Start(GetParam().config);
  upgrade->set_faults(GetParam().faults);
  UpdaterEntity e;
  e.init(module.get(), 0);
  const Bytes loader = Block(kLoaderBase, 8, 0);
  // 77 is a marker value: a failed prepare must leave blockSize as it was.
  uint16_t size = 77;
  EXPECT_EQ(e.TransferPrepare(loader.data(), loader.size(), 0, size), GetParam().result);
  if (GetParam().result != aErrNone) {
    EXPECT_EQ(size, 77) << "block size written on failure";
  }
}

// A prepare fault that replies once with status s instead of 0.
UpgradeFaults Status(uint8_t s) {
  UpgradeFaults f = F(&UpgradeFaults::prepare_status, {1, 1});
  f.status = s;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    UpdaterEntity, PrepareTest,
    testing::Values(PrepareCase{"Accepted", {}, {}, aErrNone},
                    PrepareCase{"Status1_InvalidOption", {}, Status(1), aErrInvalidOption},
                    PrepareCase{"NoReply_Timeout", {}, F(&UpgradeFaults::silent_prepare, {1, 1}), aErrTimeout},
                    PrepareCase{"BlockSizeZero_RefusedNotLooping", UpgradeConfig{.block_size = 0}, {},
                                aErrInvalidOption}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(UpdaterEntityTest, SlowReplies_TakenWithinTheWaitTimedOutBeyond) {
  Start();
  qvsim::Faults slow;
  // A 300 ms delay is well inside the link's 1000 ms packet wait, so the loader transfer must
  // succeed.
  slow.delay_ms = 300;
  sim->set_faults(slow);
  UpdaterEntity e;
  e.init(module.get(), 0);
  const Bytes loader = Block(kLoaderBase, 60, 6);
  ASSERT_NO_FATAL_FAILURE(SendLoader(e, loader));
  // A 1300 ms delay is past the wait, so the prepare reply arrives too late and the call reports
  // aErrTimeout.
  slow.delay_ms = 1300;
  sim->set_faults(slow);
  uint16_t size = 0;
  EXPECT_EQ(e.TransferPrepare(loader.data(), loader.size(), 0, size), aErrTimeout);
}

TEST_F(UpdaterEntityTest, WriteRefused_InvalidOption) {
  Start();
  UpdaterEntity e;
  e.init(module.get(), 0);
  // No prepare was done and the module still runs its firmware, so the write status check fails.
  EXPECT_EQ(e.FirmwareWrite(10), aErrInvalidOption);  // nothing prepared, running firmware
}

TEST_F(UpdaterEntityTest, SilentLoadLateReturn_ReconnectsAndTakesAnnouncedStart) {
  Start();
  UpgradeFaults f;
  f.silent_load = true;
  // Longer than the load wait and one reconnect attempt: nothing listens
  // while the module restarts, so the first attempts are refused.
  f.load_restart_ms = 1800;
  upgrade->set_faults(f);
  LogCapture log(DEBUG_Network_LINK | DEBUG_Network_FIRM);
  UpdaterEntity e;
  e.init(module.get(), 0);
  const Bytes loader = Block(kLoaderBase, 30, 2);
  ASSERT_NO_FATAL_FAILURE(SendLoader(e, loader));
  // The load reply is missed, _reconnect keeps retrying 500 ms apart while the module restarts,
  // and the reply announced after the restart is taken on the second _await.
  EXPECT_EQ(e.LoaderStart(), aErrNone);
  const std::string text = log.text();
  // At least a second reconnect attempt was needed, so the retry loop was exercised.
  EXPECT_NE(text.find("Attempt: 2 of 5"), std::string::npos) << text;
  EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos) << text;
  EXPECT_TRUE(module->isConnected());
}

TEST_F(UpdaterEntityTest, LoadNeverAnswered_TimeoutAfterReconnect) {
  Start();
  UpgradeFaults f;
  f.silent_load = true;
  // Without the announcement, the _await after a successful reconnect also fails. LoaderStart then
  // reports aErrTimeout and logs the await's own error code.
  f.load_announce = false;
  upgrade->set_faults(f);
  LogCapture log(DEBUG_Network_FIRM);
  UpdaterEntity e;
  e.init(module.get(), 0);
  const Bytes loader = Block(kLoaderBase, 30, 2);
  ASSERT_NO_FATAL_FAILURE(SendLoader(e, loader));
  EXPECT_EQ(e.LoaderStart(), aErrTimeout);
  EXPECT_NE(log.text().find("NETWORK: Invalid or reply when starting loader (Reconnect). [18, "), std::string::npos)
      << log.text();
  // The timeout must not drop the link that _reconnect made.
  EXPECT_TRUE(module->isConnected()) << "reconnected link lost";
}

TEST_F(UpdaterEntityTest, LinkNeverDrops_RebootWaitBounded) {
  Start();
  UpdaterEntity e;
  e.init(module.get(), 0, true, false);
  // Every upgrade command is taken without reply packets, so the reboot request is never acted on
  // and the link stays up.
  sim->set_handler(0x5F, [](const qvsim::Packet&, std::vector<qvsim::Packet>&) { return true; });
  RecordingDisplay display;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.LoaderReboot(display), aErrNone);
  // The elapsed time must bracket UPGRADE_REBOOT_WAIT_MS, showing the wait ended at its bound.
  // Ending at the bound is only logged, so the call still returns aErrNone.
  EXPECT_GT(SecondsSince(start), 4.5);
  EXPECT_LT(SecondsSince(start), 6.0);
  EXPECT_FALSE(display.spinner.back());
}

TEST_F(UpdaterEntityTest, RebootWithLinkGone_ReturnsAtOnceSpinnerOff) {
  Start();
  UpdaterEntity e;
  e.init(module.get(), 0);
  module->disconnect();
  RecordingDisplay display;
  const auto start = std::chrono::steady_clock::now();
  // With the link down, the send fails with aErrConnection and the isConnected check skips the
  // wait loop. The spinner is therefore only switched off.
  EXPECT_EQ(e.LoaderReboot(display), aErrConnection);
  EXPECT_LT(SecondsSince(start), 0.2);
  EXPECT_EQ(display.spinner, std::vector<bool>{false});
}

TEST(UpdaterEntityPty, WholeUpdateOverSerialLine_SurvivesHangUps) {
  char tmpl[] = "/tmp/qv-upgrade-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl with a fresh directory name, in place.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    qvsim::ModuleConfig mc = SimConfig();
    qvsim::SimModule sim(mc);
    qvsim::UpgradeEntity upgrade(sim, UpgradeConfig{.restart_ms = 100, .next_build = 4400});
    qvsim::PtyServer pty(sim, dir);
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = SERIAL;
    spec.serial_num = kSimSerial;
    spec.t.serial.baudrate = 115200;
    // The driver node stays the same across hang-ups; the slave may not.
    const std::string path = pty.node_path();
    // The port field must hold the path plus its terminating NUL, which the memcpy of size + 1
    // copies.
    ASSERT_LT(path.size(), sizeof spec.t.serial.port);
    std::memcpy(spec.t.serial.port, path.c_str(), path.size() + 1);
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    // Waits up to 3 s (300 × 10 ms) for the restart's hang-up to show, then reconnects with up to
    // 20 tries, 100 ms apart.
    auto await_drop_and_reconnect = [&] {
      for (int i = 0; i < 300 && module.isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_FALSE(module.isConnected()) << "hang-up not seen";
      module.disconnect();
      for (int i = 0; i < 20 && module.reconnect() != aErrNone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(module.isConnected());
    };
    {
      UpdaterEntity e;
      e.init(&module, 0);
      ASSERT_EQ(e.LoaderInit(), aErrNone);
      const Bytes loader = Block(kLoaderBase, 40, 4);
      uint16_t size = 0;
      ASSERT_EQ(e.TransferPrepare(loader.data(), loader.size(), 0, size), aErrNone);
      ASSERT_EQ(e.LoaderTransfer(loader.data(), loader.size()), aErrNone);
      ASSERT_EQ(e.LoaderStart(), aErrNone);
    }
    // LoaderStart restarts the module into its loader, so the serial line hangs up before the
    // firmware phase can begin.
    await_drop_and_reconnect();
    const Bytes block = Block(kFlashAt, 700, 5);
    {
      // A fresh entity serves the firmware phase on the same module.
      UpdaterEntity e;
      e.init(&module, 0);
      uint16_t size = 0;
      ASSERT_EQ(e.TransferPrepare(block.data(), block.size(), 0, size), aErrNone);
      RecordingDisplay display;
      ASSERT_EQ(e.FirmwareTransfer(block.data(), block.size(), size, display), aErrNone);
      ASSERT_EQ(e.LoaderReboot(display), aErrNone);
    }
    EXPECT_EQ(upgrade.flash(kFlashAt, 700), Bytes(block.begin() + 4, block.end()));
    await_drop_and_reconnect();
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4400u);
  }
  std::filesystem::remove_all(dir);
}

// However the restarting module ends its connection, the reboot ends when
// the link drops, not at its bound, and the flow hears no "link still up".
class RebootEnding : public UpdaterEntityTest, public testing::WithParamInterface<qvsim::TcpServer::Ending> {};

// ending picks how the simulated module ends its TCP connection while it restarts, and is set
// before Start.
TEST_P(RebootEnding, RebootEndsOnTheDrop) {
  ending = GetParam();
  Start();
  EnterLoader();
  UpdaterEntity e;
  e.init(module.get(), 0);
  LogCapture log(0xFFFFFFFF);
  RecordingDisplay display;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.LoaderReboot(display), aErrNone);
  // The call must end well under the reboot wait bound, which means the drop itself ended it. For
  // a silent ending, only the address probe can draw the reset that shows the link is gone.
  EXPECT_LT(SecondsSince(start), 0.5 * UpgradeProtocol::UPGRADE_REBOOT_WAIT_MS / 1000.0);
  EXPECT_EQ(upgrade->boots(), 1u);
  // LogCapture(0xFFFFFFFF) keeps every level, so any "link still up" message would show here.
  EXPECT_EQ(log.text().find("link still up"), std::string::npos) << log.text();
  EXPECT_FALSE(display.spinner.back());
}

INSTANTIATE_TEST_SUITE_P(Endings, RebootEnding,
                         testing::Values(qvsim::TcpServer::Ending::Close, qvsim::TcpServer::Ending::Reset,
                                         qvsim::TcpServer::Ending::Silent),
                         [](const auto& info) { return std::string(qvtest::TcpEndingName(info.param)); });

}  // namespace
