// The upgrade entity on the byte-fed core with a fake clock: what the host
// sees for each request, the loader and flash model, restarts and faults.
#include "sim/modsim/UpgradeEntity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <thread>

#include "sim/modsim/PtyServer.h"
#include "sim/modsim/TcpServer.h"
#include "sim/modsim/Wire.h"
#include "testing/test_io.h"

namespace qvsim {
namespace {

// The bus address the Rig's module answers on.
constexpr uint8_t kAddr = 4;

struct Rig {
  // Ticking to 1000 ms at the start means restart deadlines fall at 1000 plus the restart time,
  // for example 1300 with the default 300 ms.
  explicit Rig(UpgradeConfig uc = {}) : module(mc()), up(module, uc) { module.tick(1000); }
  // The configured version and build are what the system entity reports until a reboot replaces
  // them; the build of 100 shows up again in the old-firmware test.
  static ModuleConfig mc() {
    ModuleConfig c;
    c.address = kAddr;
    c.version = 0x2F020F01;
    c.build = 100;
    return c;
  }
  // Sends one packet for the module; returns every byte it answers with.
  Bytes send(const Bytes& data, uint8_t address = kAddr) {
    const Bytes w = Packet{address, data}.wire();
    module.receive(w.data(), w.size());
    Bytes out(8192);
    out.resize(module.transmit(out.data(), out.size()));
    return out;
  }
  // The sync goes to wire::kSyncAddress with no data; a module that hears answers with an empty
  // packet.
  Bytes sync() { return send({}, wire::kSyncAddress); }
  void at(uint64_t ms) { module.tick(ms); }
  SimModule module;
  UpgradeEntity up;
};

// The wire bytes of a packet sent from kAddr, which is how every expected answer is built.
Bytes reply(Bytes data) { return Packet{kAddr, std::move(data)}.wire(); }
// A data-piece request: command 0x5F, sub-command 0x01, then the bytes.
Bytes piece(const Bytes& bytes) {
  Bytes d{0x5F, 0x01};
  d.insert(d.end(), bytes.begin(), bytes.end());
  return d;
}
// A status reply that carries a 32-bit sum, big-endian, the way put32 writes it.
Bytes sum_reply(uint32_t s, uint8_t status = 0) {
  return reply({0x5F, 0x07, status, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
}
// Bytes that vary, so a lost, repeated or misplaced piece changes sums and flash contents.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}
// The same wrapping byte sum the entity computes for its chunk.
uint32_t byte_sum(const Bytes& b) { return std::accumulate(b.begin(), b.end(), 0u); }

// Prepare with flags 0 at 0x10000000, the default loader base; kPrepareFlash targets 0x1000,
// inside flash.
const Bytes kPrepareLoader{0x5F, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00};
const Bytes kPrepareFlash{0x5F, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00};

// One request after a set-up sequence, in the running firmware.
struct Case {
  const char* name;
  UpgradeConfig config;
  UpgradeFaults faults;
  std::vector<Bytes> setup;
  Bytes request;
  // Setup replies are discarded, so only the last request's answer is compared.
  Bytes expected;  // everything on the wire; empty: no reply
};

class Exchange : public testing::TestWithParam<Case> {};

// A fresh rig per case. Faults are set before setup, so fault counters include the setup's events.
TEST_P(Exchange, HostSeesTheModulesAnswer) {
  const Case& c = GetParam();
  Rig r(c.config);
  r.up.set_faults(c.faults);
  for (const Bytes& s : c.setup) r.send(s);
  EXPECT_EQ(r.send(c.request), c.expected);
}

// Sets one Shot through a pointer to member, so each case names just the fault it needs.
UpgradeFaults with(Shot UpgradeFaults::*field, Shot s, uint8_t status = 1) {
  UpgradeFaults f;
  f.*field = s;
  f.status = status;
  return f;
}

// 26 bytes per piece, the size the helpers below split into.
const Bytes k26 = pattern(26, 1);

// Worked traces. With accepted_flags 0x01 only flags 0 passes, so flags 3 gets status 2. The
// prepare at 0x10010000 is loader_base plus loader_size, one byte past the RAM. A prepare_status
// shot {2,1} hits only the second prepare. In SumCoversChunkSinceThePrepare the first piece is
// refused with count 0, the prepare clears the chunk, and the sum is k26 plus 0xFF+0xFF = 0x1FE.
// In SumSkipsPieceAcknowledgedShort the first piece is dropped by the fault, so only the 5
// remains.
INSTANTIATE_TEST_SUITE_P(
    UpgradeEntity, Exchange,
    testing::Values(
        Case{"InitGivesLoadBase", {}, {}, {}, {0x5F, 0x00}, reply({0x5F, 0x00, 0x10, 0x00, 0x00, 0x00})},
        Case{"PrepareInLoaderRam_AcceptedWithBlockSize", {}, {}, {}, kPrepareLoader,
             reply({0x5F, 0x07, 0x00, 0x02, 0x00})},
        Case{"PrepareOfFlashBeforeLoad_Status1", {}, {}, {}, kPrepareFlash, reply({0x5F, 0x07, 0x01, 0x02, 0x00})},
        Case{"PrepareJustPastLoaderRam_Status1", {}, {}, {}, {0x5F, 0x03, 0x00, 0x10, 0x01, 0x00, 0x00},
             reply({0x5F, 0x07, 0x01, 0x02, 0x00})},
        Case{"PrepareFlagsNotAccepted_Status2", UpgradeConfig{.accepted_flags = 0x01}, {}, {},
             {0x5F, 0x03, 0x03, 0x10, 0x00, 0x00, 0x00}, reply({0x5F, 0x07, 0x02, 0x02, 0x00})},
        Case{"PrepareStatusFault_GivesThatStatus", {}, with(&UpgradeFaults::prepare_status, {2, 1}, 9),
             {kPrepareLoader}, kPrepareLoader, reply({0x5F, 0x07, 0x09, 0x02, 0x00})},
        Case{"SilentPrepare_NoReply", {}, with(&UpgradeFaults::silent_prepare, {1, 1}), {}, kPrepareLoader, {}},
        Case{"SilentPrepare_BlockStillTaken", {}, with(&UpgradeFaults::silent_prepare, {1, 1}), {kPrepareLoader},
             piece(k26), reply({0x5F, 0x01, 26})},
        Case{"DataWithoutPrepare_CountZero", {}, {}, {}, piece(k26), reply({0x5F, 0x01, 0x00})},
        Case{"DataPiece_CountedWhole", {}, {}, {kPrepareLoader}, piece(k26), reply({0x5F, 0x01, 26})},
        Case{"WrongCountFault_OneByteShort", {}, with(&UpgradeFaults::wrong_count, {2, 1}),
             {kPrepareLoader, piece(k26)}, piece(k26), reply({0x5F, 0x01, 25})},
        Case{"SilentPieceFault_NoReply", {}, with(&UpgradeFaults::silent_piece, {1, 1}), {kPrepareLoader},
             piece(k26), {}},
        Case{"SumCoversChunkSinceThePrepare", {}, {}, {piece(k26), kPrepareLoader, piece(k26), piece({0xFF, 0xFF})},
             {0x5F, 0x04}, sum_reply(byte_sum(k26) + 0x1FE)},
        Case{"SumSkipsPieceAcknowledgedShort", {}, with(&UpgradeFaults::wrong_count, {1, 1}),
             {kPrepareLoader, piece(k26), piece({5})}, {0x5F, 0x04}, sum_reply(5)},
        Case{"WrongSumFault_OffByOne", {}, with(&UpgradeFaults::wrong_sum, {1, 1}), {kPrepareLoader, piece({9})},
             {0x5F, 0x04}, sum_reply(10)},
        Case{"WriteInRunningFirmware_Status3", {}, {}, {kPrepareLoader, piece({1})}, {0x5F, 0x05, 0x00, 0x01},
             reply({0x5F, 0x07, 0x03})},
        Case{"LoadWithoutLoader_RefusedWithoutRestart", {}, {}, {}, {0x5F, 0x02}, reply({0x5F, 0x02, 0x01})},
        Case{"HasUEIDataOption_Set_Exists", {}, {}, {}, {0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80},
             reply({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x00})},
        Case{"HasUEIDataOption_Get_ModeError", {}, {}, {}, {0x49, 0x01, 0x5F, 0x0A, 0x00, 0x40},
             reply({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x07})},
        Case{"HasUEIOtherUpgradeOption_InvalidOption", {}, {}, {}, {0x49, 0x01, 0x5F, 0x09, 0x00, 0x80},
             reply({0x49, 0x01, 0x5F, 0x09, 0x00, 29})},
        Case{"HasUEISystemOption_StillAnsweredByModule", {}, {}, {}, {0x49, 0x01, 0x03, 0x09, 0x00, 0x40},
             reply({0x49, 0x01, 0x03, 0x09, 0x00, 0x00})},
        Case{"UEIBlockOutOfSequence_ErrorReply", {}, {}, {kPrepareLoader}, {0x5F, 0x8A, 0x20, 1, 2, 0x81},
             reply({0x5F, 0xCA, 0x80, 24})}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Runs the loader phase and comes back in the loader; returns the load reply.
Bytes start_loader(Rig& r, const Bytes& loader) {
  // Init, a prepare in loader RAM, 26-byte pieces, then load; only the load reply is returned.
  r.send({0x5F, 0x00});
  r.send(kPrepareLoader);
  for (size_t pos = 0; pos < loader.size(); pos += 26)
    r.send(piece(Bytes(loader.begin() + long(pos), loader.begin() + long(std::min(loader.size(), pos + 26)))));
  return r.send({0x5F, 0x02});
}

TEST(UpgradeEntity, Load_RepliesThenRestartsDeafIntoLoader) {
  Rig r;
  const Bytes loader = pattern(60, 3);
  EXPECT_EQ(start_loader(r, loader), reply({0x5F, 0x02, 0x00}));
  // Load asks the front end to end the link after the reply is sent.
  EXPECT_TRUE(r.module.close_requested());
  EXPECT_EQ(r.up.loader(), loader);
  EXPECT_EQ(r.up.loader_address(), 0x10000000u);
  EXPECT_EQ(r.up.mode(), UpgradeEntity::Mode::Loader);
  // Starts a new session at once, so the test checks deafness rather than the lost link.
  r.module.reset_session();  // the host connects again at once
  // At 1299 ms, 1 ms before the 1000 + 300 deadline, the module still answers nothing; at 1300 it
  // is back.
  r.at(1299);
  EXPECT_EQ(r.sync(), Bytes{}) << "answered while restarting";
  r.at(1300);
  EXPECT_EQ(r.sync(), reply({}));
  // The loader now accepts a flash address that the firmware refused.
  EXPECT_EQ(r.send(kPrepareFlash), reply({0x5F, 0x07, 0x00, 0x02, 0x00}));
}

TEST(UpgradeEntity, SilentLoad_LoaderAnnouncesAfterLateReturn) {
  Rig r;
  UpgradeFaults f;
  f.silent_load = true;
  f.load_restart_ms = 3000;
  r.up.set_faults(f);
  EXPECT_EQ(start_loader(r, {1, 2, 3}), Bytes{});
  EXPECT_TRUE(r.module.close_requested());
  r.module.reset_session();
  // The load restart of 3000 ms overrides restart_ms, so the module comes back at 4000.
  r.at(3999);
  EXPECT_EQ(r.sync(), Bytes{});
  r.at(4000);
  Bytes expected = reply({});
  const Bytes started = reply({0x5F, 0x02, 0x00});
  expected.insert(expected.end(), started.begin(), started.end());
  // The first sync after the return gets its reply followed by the loader's announcement of the
  // load.
  EXPECT_EQ(r.sync(), expected);
  EXPECT_EQ(r.sync(), reply({})) << "announced twice";
}

TEST(UpgradeEntity, SilentLoadWithoutAnnounce_LoaderStartsUnheard) {
  Rig r;
  UpgradeFaults f;
  f.silent_load = true;
  f.load_announce = false;
  r.up.set_faults(f);
  EXPECT_EQ(start_loader(r, {1, 2, 3}), Bytes{});
  r.module.reset_session();
  r.at(1300);
  EXPECT_EQ(r.sync(), reply({}));
  // No announcement, yet the module is in the loader all the same.
  EXPECT_EQ(r.up.mode(), UpgradeEntity::Mode::Loader);
}

// Sends one chunk of the loader phase's firmware block and writes it.
Bytes chunk_and_write(Rig& r, const Bytes& chunk) {
  for (size_t pos = 0; pos < chunk.size(); pos += 26)
    r.send(piece(Bytes(chunk.begin() + long(pos), chunk.begin() + long(std::min(chunk.size(), pos + 26)))));
  r.send({0x5F, 0x04});
  return r.send({0x5F, 0x05, uint8_t(chunk.size() >> 8), uint8_t(chunk.size())});
}

TEST(UpgradeEntity, FirmwareWrittenChunkByChunk_RebootReportsTaggedVersionAndBuild) {
  Rig r;
  // A one-byte loader is enough to reach loader mode; at 1300 it hears again.
  start_loader(r, {1});
  r.module.reset_session();
  r.at(1300);
  r.sync();
  Bytes image = pattern(600, 11);
  const Bytes tag{'Q', 'V', 'F', 'W', 0x2F, 0x02, 0x10, 0x04, 0x00, 0x00, 0x01, 0xF4};
  // The tag lands at offset 520, so it is in the second chunk, yet reboot scans all of flash and
  // finds it.
  std::copy(tag.begin(), tag.end(), image.begin() + 520);
  ASSERT_EQ(r.send(kPrepareFlash), reply({0x5F, 0x07, 0x00, 0x02, 0x00}));
  // 512 bytes fill the block exactly and land at 0x1000; the 88 that follow land at 0x1200 with no
  // new prepare.
  EXPECT_EQ(chunk_and_write(r, Bytes(image.begin(), image.begin() + 512)), reply({0x5F, 0x07, 0x00}));
  EXPECT_EQ(chunk_and_write(r, Bytes(image.begin() + 512, image.end())), reply({0x5F, 0x07, 0x00}));
  EXPECT_EQ(r.up.flash(0x1000, 600), image);
  EXPECT_EQ(r.up.flash(0xFFF, 1), Bytes{0xFF});
  EXPECT_EQ(r.up.writes(), 2u);
  // A block below the first: the written range starts there, the gap erased.
  ASSERT_EQ(r.send({0x5F, 0x03, 0x00, 0x00, 0x00, 0x0F, 0xF0}), reply({0x5F, 0x07, 0x00, 0x02, 0x00}));
  EXPECT_EQ(chunk_and_write(r, {1, 2, 3}), reply({0x5F, 0x07, 0x00}));
  uint32_t from = 0;
  Bytes expected{1, 2, 3};
  // Three written bytes, then 13 erased ones up to 0x1000, then the 600-byte image.
  expected.resize(16, 0xFF);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(r.up.written(&from), expected);
  EXPECT_EQ(from, 0xFF0u);

  EXPECT_EQ(r.send({0x5F, 0x06}), Bytes{});
  EXPECT_TRUE(r.module.close_requested());
  r.module.reset_session();
  // The reboot's 300 ms restart ended well before 1600.
  r.at(1600);
  r.sync();
  EXPECT_EQ(r.up.mode(), UpgradeEntity::Mode::Firmware);
  EXPECT_EQ(r.up.boots(), 1u);
  // Version and build now come from the tag: 0x2F021004 and 0x1F4.
  EXPECT_EQ(r.send({0x03, 0x47, 0x20}), reply({0x03, 0x07, 0x00, 0x2F, 0x02, 0x10, 0x04}));
  EXPECT_EQ(r.send({0x03, 0x6B, 0x20}), reply({0x03, 0x2B, 0x00, 0x00, 0x00, 0x01, 0xF4}));
  EXPECT_EQ(r.send({0x49, 0xFF}), reply({0x49, 0xFF, 0x00, 0x00, 0x01, 0xF4}));
}

// A module told to come back with its old firmware reports its old build
// after the reboot; one told to stay gone answers nothing ever after.
TEST(UpgradeEntity, AfterReboot_OldFirmwareKeepsItsBuildAndGoneNeverAnswers) {
  // One fresh rig for each fault, each running the full upgrade.
  for (const auto after : {UpgradeFaults::AfterReboot::OldFirmware, UpgradeFaults::AfterReboot::Gone}) {
    Rig r;
    UpgradeFaults faults;
    faults.after_reboot = after;
    r.up.set_faults(faults);
    start_loader(r, {1});
    r.module.reset_session();
    r.at(1300);
    r.sync();
    Bytes image = pattern(100, 3);
    const Bytes tag{'Q', 'V', 'F', 'W', 0x2F, 0x02, 0x10, 0x04, 0x00, 0x00, 0x01, 0xF4};
    // The image opens with a tag that OldFirmware ignores, and that Gone never gets to report.
    std::copy(tag.begin(), tag.end(), image.begin());
    ASSERT_EQ(r.send(kPrepareFlash), reply({0x5F, 0x07, 0x00, 0x02, 0x00}));
    ASSERT_EQ(chunk_and_write(r, image), reply({0x5F, 0x07, 0x00}));
    EXPECT_EQ(r.send({0x5F, 0x06}), Bytes{});
    r.module.reset_session();
    // 100 s is far beyond the 300 ms restart but far short of Gone's UINT32_MAX / 2 ms deafness.
    r.at(100000);
    r.sync();
    const Bytes build = r.send({0x49, 0xFF});
    if (after == UpgradeFaults::AfterReboot::OldFirmware) {
      // Build 100 is the one Rig::mc configured, so the tag's build was not applied.
      EXPECT_EQ(build, reply({0x49, 0xFF, 0x00, 0x00, 0x00, 100}));
    } else {
      EXPECT_EQ(build, Bytes{});
    }
  }
}

// The boot ROM started the recovery loader: firmware goes to flash without a
// load, and the rebooted firmware reports the serial number it carries.
TEST(UpgradeEntity, RecoveryLoader_TakesFirmwareAtOnceAndRebootsUnderTheImagesSerial) {
  // The designated initializer leaves every other field at its default.
  Rig r(UpgradeConfig{.recovery_loader = true});
  Bytes image = pattern(300, 5);
  const Bytes tags{'Q', 'V', 'S', 'N', 0x40, 0xF5, 0x84, 0x9A, 'Q', 'V', 'F', 'W', 0x2F, 0x02, 0x10, 0x04, 0, 0, 0x12, 0x67};
  // The QVSN tag comes right before QVFW, so reboot applies both the serial and the version and
  // build.
  std::copy(tags.begin(), tags.end(), image.begin() + 40);
  ASSERT_EQ(r.send(kPrepareFlash), reply({0x5F, 0x07, 0x00, 0x02, 0x00}));
  EXPECT_EQ(chunk_and_write(r, image), reply({0x5F, 0x07, 0x00}));
  EXPECT_EQ(r.send({0x5F, 0x06}), Bytes{});
  r.module.reset_session();
  r.at(1600);
  EXPECT_EQ(r.up.boots(), 1u);
  EXPECT_EQ(r.module.system_value(wire::kSysSerialNumber), 0x40F5849Au);
  // The build 0x1267 comes from the image's tag.
  EXPECT_EQ(r.send({0x03, 0x6B, 0x20}), reply({0x03, 0x2B, 0x00, 0x00, 0x00, 0x12, 0x67}));
}

TEST(UpgradeEntity, LoaderRefusesWhatBreaksTheBlock) {
  Rig r;
  start_loader(r, {1});
  r.module.reset_session();
  r.at(1300);
  r.send(kPrepareFlash);
  // 19 × 26 = 494 bytes; room is now 512 − 494 = 18, so the next 26-byte piece is refused whole
  // with count 0.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(r.send(piece(k26)), reply({0x5F, 0x01, 26}));  // 494 bytes
  EXPECT_EQ(r.send(piece(k26)), reply({0x5F, 0x01, 0x00})) << "piece past the block size taken";
  // 0x01EF is 495, one more than the chunk, so status 3 follows. The chunk survives, and the
  // 0x01EE (494) write then succeeds.
  EXPECT_EQ(r.send({0x5F, 0x05, 0x01, 0xEF}), reply({0x5F, 0x07, 0x03})) << "write of a wrong length";
  EXPECT_EQ(r.up.writes(), 0u);
  EXPECT_EQ(r.send({0x5F, 0x05, 0x01, 0xEE}), reply({0x5F, 0x07, 0x00})) << "refused write lost the chunk";
  // 0x00200000 equals flash_base plus flash_size, one past the end of flash, so status 1.
  EXPECT_EQ(r.send({0x5F, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00}), reply({0x5F, 0x07, 0x01, 0x02, 0x00}))
      << "prepare past the end of flash accepted";
}

TEST(UpgradeEntity, UEIByteBlock_FillsChunkAcknowledgedOnce) {
  Rig r;
  r.send(kPrepareLoader);
  const Bytes block = pattern(50, 5);
  auto part = [&](size_t pos, size_t n, uint8_t seq) {
    // The UEI data form carries data between the index byte and the trailing sequence byte.
    Bytes d{0x5F, 0x8A, 0x20};
    d.insert(d.end(), block.begin() + long(pos), block.begin() + long(pos + n));
    d.push_back(seq);
    return d;
  };
  // The first two parts carry sequences 0 and 1 and keep the block open, so they get no reply. The
  // third, with its 2 bytes, closes the block and draws the one acknowledgement.
  EXPECT_EQ(r.send(part(0, 24, 0x80)), Bytes{});
  EXPECT_EQ(r.send(part(24, 24, 0x81)), Bytes{});
  EXPECT_EQ(r.send(part(48, 2, 0x02)), reply({0x5F, 0xCA, 0x00}));
  // The sum covers all 50 bytes, so the UEI form filled the same chunk as data pieces do.
  EXPECT_EQ(r.send({0x5F, 0x04}), sum_reply(byte_sum(block)));
}

// The load request over a real transport: the reply arrives, then the link
// ends; the host's next connection is not answered until the restart is over.
Bytes load_wire() {
  // Prepare, a 3-byte piece and load, sent as one write so the server sees them back to back.
  Bytes w;
  for (const Bytes& d : {Bytes{0x5F, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00}, piece({1, 2, 3}), Bytes{0x5F, 0x02}}) {
    const Bytes p = Packet{kAddr, d}.wire();
    w.insert(w.end(), p.begin(), p.end());
  }
  return w;
}
// The three replies the host must read before the link ends: prepare status, piece count 3, load
// started.
const Bytes kLoadReplies = [] {
  Bytes w = reply({0x5F, 0x07, 0x00, 0x02, 0x00});
  for (const Bytes& r : {reply({0x5F, 0x01, 3}), reply({0x5F, 0x02, 0x00})}) w.insert(w.end(), r.begin(), r.end());
  return w;
}();

TEST(UpgradeFrontEnds, TcpLoad_ClosesRefusesWhileRestartingThenAnswers) {
  SimModule m(Rig::mc());
  // A 400 ms restart; the test sleeps 500 ms before connecting again.
  UpgradeEntity up(m, UpgradeConfig{.restart_ms = 400});
  TcpServer server(m, 0);
  int fd = testio::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  testio::write_all(fd, load_wire());
  EXPECT_EQ(testio::read_n(fd, kLoadReplies.size()), kLoadReplies);
  // The server ends the link after sending the load reply.
  EXPECT_TRUE(testio::sees_end(fd));
  close(fd);
  EXPECT_EQ(testio::connect_loopback(server.port()), -1) << "connected while restarting";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fd = testio::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  testio::write_all(fd, {0xAD, 0x00});
  EXPECT_EQ(testio::read_n(fd, 2), reply({}));
  close(fd);
  // The restart left the entity in the loader.
  EXPECT_EQ(up.mode(), UpgradeEntity::Mode::Loader);
}

TEST(UpgradeFrontEnds, PtyLoad_HangsUpThenNodeAnswersAgain) {
  char tmpl[] = "/tmp/modsim_up_XXXXXX";
  // A private directory for the pty node, removed after the server's scope has ended.
  const std::string dir = mkdtemp(tmpl);
  {
    SimModule m(Rig::mc());
    UpgradeEntity up(m, UpgradeConfig{.restart_ms = 200});
    PtyServer server(m, dir);
    int fd = testio::open_line(server.node_path());
    ASSERT_GE(fd, 0);
    testio::write_all(fd, load_wire());
    EXPECT_EQ(testio::read_n(fd, kLoadReplies.size()), kLoadReplies);
    EXPECT_TRUE(testio::sees_end(fd, 3000)) << "no hang-up";
    close(fd);
    Bytes answer;
    // The node is moved to the new line while the module restarts.
    for (int i = 0; i < 60 && answer.empty(); ++i) {
      fd = testio::open_line(server.node_path());
      if (fd >= 0) {
        testio::write_all(fd, {0xAD, 0x00});
        // A 100 ms read timeout, so an open during the restart does not stall the loop.
        answer = testio::read_n(fd, 2, 100);
        close(fd);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_EQ(answer, reply({}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvsim
