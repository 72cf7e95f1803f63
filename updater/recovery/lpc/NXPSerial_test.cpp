/*
 * Exercises NXPSerialClass against the in-process IspRom model and, in the last test, against the
 * lpcisp_sim program on a pseudo-terminal. Wire feeds every byte the client writes straight into
 * the ROM model and queues the ROM's answer before the write returns, so each exchange completes
 * synchronously. Faults are injected through the ROM's faults() settings: silence, error codes,
 * garbage replies, resends, and lost or corrupted echo. Most tests start with Synced, which syncs,
 * checks that the ROM agrees and clears the sent record. Later assertions on SentLines and
 * RamHolds then see only the commands under test.
 */
#include "recovery/lpc/NXPSerial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/Log.h"
#include "sim/lpcisp/IspRom.h"
#include "testing/process.h"

namespace {

// A stream wired straight into the ROM model: what the client writes is fed
// to the ROM, what the ROM answers is there to read at once.
struct Wire {
  // The model the client talks to; tests reach into it for faults, memory contents and state.
  lpcsim::IspRom rom;
  // Filled by Write after every client write and drained a byte at a time by Get.
  std::deque<uint8_t> pending;  // ROM output not yet read
  std::string sent;             // everything the client wrote
  bool failWrites = false;

  // Never blocks: an empty queue returns aErrNotReady, which is how a silent ROM looks to the
  // client.
  static aErr Get(uint8_t* b, void* r) {
    auto* w = static_cast<Wire*>(r);
    if (w->pending.empty()) return aErrNotReady;
    *b = w->pending.front();
    w->pending.pop_front();
    return aErrNone;
  }
  // Feeds the bytes one by one, then takes all ROM output at once. The answer is therefore
  // readable before the client's write call returns.
  static aErr Write(const uint8_t* d, size_t n, void* r) {
    auto* w = static_cast<Wire*>(r);
    // With failWrites set, nothing is recorded or fed to the ROM, and the client sees aErrIO.
    if (w->failWrites) return aErrIO;
    w->sent.append(reinterpret_cast<const char*>(d), n);
    for (size_t i = 0; i < n; ++i) w->rom.Feed(d[i]);
    const std::string out = w->rom.TakeOutput();
    w->pending.insert(w->pending.end(), out.begin(), out.end());
    return aErrNone;
  }
  // Single-byte writes take the same path as block writes, so the ROM sees one byte stream.
  static aErr Put(const uint8_t* b, void* r) { return Write(b, 1, r); }
  // A new stream is made on each call with this Wire as context, so the Wire must outlive every
  // stream. IspResume attaches two clients to one Wire this way.
  aStream* Stream() { return aStream_Create(Get, Put, Write, nullptr, this); }
};

struct Isp : ::testing::Test {
  Wire wire;
  NXPSerialClass isp;
  // Attachment must succeed at 115200 or the test stops before its body runs.
  void SetUp() override { ASSERT_EQ(isp.Attach(wire.Stream(), 115200), aErrNone); }
  // Clearing sent after the sync keeps sync traffic out of the line checks that follow.
  void Synced() {
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_TRUE(wire.rom.Synchronized());
    wire.sent.clear();
  }
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> d(n);
    // Bytes are i*31+seed cut to 8 bits; with seed 1 they begin 1, 32, 63, 94. A different seed
    // per case keeps data left in RAM by an earlier case from passing a later check.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + seed);
    return d;
  }
  bool RamHolds(uint32_t address, const std::vector<uint8_t>& d) {
    // The address is taken as an offset from kRamBase. The caller must keep address and length
    // inside the model's RAM; nothing here checks that.
    return std::equal(d.begin(), d.end(), wire.rom.Ram().begin() + (address - lpcsim::IspRom::kRamBase));
  }
  // Lines the client sent, without their CR LF.
  std::vector<std::string> SentLines() {
    std::vector<std::string> lines;
    size_t pos = 0, e;
    // Only complete lines are returned; bytes after the last CR LF are dropped.
    while ((e = wire.sent.find("\r\n", pos)) != std::string::npos) {
      lines.push_back(wire.sent.substr(pos, e - pos));
      pos = e + 2;
    }
    return lines;
  }
};

// The expected ID words, part number and version are whatever the ROM model reports; each query
// needs a prior sync.
TEST_F(Isp, SyncThenIdentify) {
  Synced();
  EXPECT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.DeviceID()[0], 0x12345678u);
  EXPECT_EQ(isp.DeviceID()[3], 0x4B5A6978u);
  int64_t part = 0;
  EXPECT_EQ(isp.GetPartNumber(part), aErrNone);
  EXPECT_EQ(part, 0x26113F37);
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
}

// A later run (a new object, echo assumed on) finds the ROM still in command
// mode: with echo off after an interrupted recovery, or with echo on after an
// identification ("-N" before "-U -t RECOVER").
TEST(IspResume, SyncOnRomAlreadyInCommandMode_ResumesInsteadOfFailing) {
  // The first client leaves the ROM synced with echo either off or on. The second client still
  // starts out assuming echo is on.
  for (const bool echoLeftOn : {false, true}) {
    Wire wire;
    NXPSerialClass first;
    ASSERT_EQ(first.Attach(wire.Stream(), 115200), aErrNone);
    ASSERT_EQ(first.Sync(), aErrNone);
    ASSERT_EQ(first.SetEcho(echoLeftOn), aErrNone);
    NXPSerialClass second;
    ASSERT_EQ(second.Attach(wire.Stream(), 115200), aErrNone);
    EXPECT_EQ(second.Sync(), aErrNone) << "echo left " << echoLeftOn;
    // Whichever echo state was left behind, the second Sync ends with echo on in the ROM.
    EXPECT_TRUE(wire.rom.Echo());
    EXPECT_EQ(second.Unlock(), aErrNone) << "echo left " << echoLeftOn;
    EXPECT_EQ(second.GetDeviceID(), aErrNone) << "echo left " << echoLeftOn;
    EXPECT_EQ(second.DeviceID()[0], 0x12345678u) << "echo left " << echoLeftOn;
  }
}

TEST_F(Isp, SyncWithSilentRomFailsNotReady) {
  // With silentAfter 0 the ROM answers nothing, and Sync must give up with aErrNotReady rather
  // than wait.
  wire.rom.faults().silentAfter = 0;
  EXPECT_EQ(isp.Sync(), aErrNotReady);
}

TEST_F(Isp, ErrorReplyFromIdentificationIsNotTakenForWords) {
  Synced();
  // The error reply to one 'N' command must fail GetDeviceID, and none of it may be stored as an
  // ID word.
  wire.rom.faults() = {.errorCommand = 'N', .errorCode = 1, .errorTimes = 1};
  EXPECT_EQ(isp.GetDeviceID(), aErrParam);
  EXPECT_EQ(isp.DeviceID()[0], 0u);
}

TEST_F(Isp, BadArgumentsRefusedBeforeAnythingIsSent) {
  Synced();
  const uint8_t d[8] = {};
  uint8_t r[8];
  // End-before-start ranges, a CopyToFlash to 0x1080 or of 2048 bytes, Write counts of 0 and 6,
  // and a Read count of 6 are all refused. The empty sent record proves each refusal happens
  // before any byte goes out.
  EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
  EXPECT_EQ(isp.Erase(5, 4), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, d), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, d), aErrParam);
  EXPECT_EQ(isp.Read(0, 6, r), aErrParam);
  EXPECT_EQ(wire.sent, "");
}

TEST_F(Isp, EveryNonZeroReturnCodeFailsTheCommand) {
  Synced();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  // Each return code from 1 to 19 is injected once and must turn into aErrParam. The plain Prepare
  // afterwards shows the client and ROM are still in step.
  for (int code = 1; code <= 19; ++code) {
    wire.rom.faults() = {.errorCommand = 'P', .errorCode = code, .errorTimes = 1};
    EXPECT_EQ(isp.Prepare(0, 1), aErrParam) << code;
  }
  EXPECT_EQ(isp.Prepare(0, 1), aErrNone);
  // A reply that is not a return code at all fails the command the same way.
  wire.rom.faults() = {.garbageReplies = 1};
  EXPECT_EQ(isp.Erase(0, 1), aErrParam);
}

TEST_F(Isp, RefusedTransfersAndRatesFailWithoutLeavingTheRomOutOfStep) {
  Synced();
  const auto data = Pattern(64);
  std::vector<uint8_t> buf(64);
  // The ROM refuses these transfer addresses and the 12345 rate, and the client reports aErrParam.
  // The final Write shows no refusal left stray bytes in the stream.
  EXPECT_EQ(isp.Write(0x10000000, 64, data.data()), aErrParam);  // the ROM's own RAM
  EXPECT_EQ(isp.Read(0x80000, 64, buf.data()), aErrParam);         // past the flash
  EXPECT_EQ(isp.SetBaudRate(12345), aErrParam);
  EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
  // Accepting 57600 changes only what the ROM was told; the client's own port stays at 115200.
  EXPECT_EQ(isp.Baud(), 115200u) << "the local port keeps its rate";
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 64, data.data()), aErrNone);
}

TEST_F(Isp, WriteGroupsLinesAndChecksums) {
  struct Case {
    size_t bytes;
    std::vector<size_t> checksumAfterLines;  // data lines before each checksum
  } cases[] = {{100, {3}}, {1000, {20, 3}}, {900, {20}}, {4, {1}}};
  Synced();
  // Every size runs with echo on and off, since the client must read the ROM's replies differently
  // in each mode.
  for (bool echo : {true, false}) {
    for (const auto& c : cases) {
      ASSERT_EQ(isp.SetEcho(echo), aErrNone);
      wire.sent.clear();
      const auto data = Pattern(c.bytes, static_cast<uint8_t>(c.bytes));
      ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(c.bytes), data.data()), aErrNone);
      EXPECT_TRUE(RamHolds(NXPSerialClass::WRITE_ADDRESS, data)) << c.bytes;
      std::vector<size_t> groups;
      size_t lines = 0;
      const auto sent = SentLines();
      // A line starting with a digit counts as a checksum line: it closes a group and records how
      // many data lines came before it.
      for (size_t i = 1; i < sent.size(); ++i) {  // [0] is the W command
        if (sent[i][0] >= '0' && sent[i][0] <= '9') {
          groups.push_back(lines);
          lines = 0;
        } else {
          ++lines;
          // 61 is one length character plus 60 encoded characters, the size of a full 45-byte
          // line.
          EXPECT_LE(sent[i].size(), 61u);
        }
      }
      EXPECT_EQ(groups, c.checksumAfterLines) << c.bytes << (echo ? " echo" : " no echo");
    }
  }
}

TEST_F(Isp, WriteSurvivesTwoResendsAndGivesUpOnTheThird) {
  Synced();
  struct Case {
    int resends;
    aErr result;
  } cases[] = {{1, aErrNone}, {2, aErrNone}, {3, aErrTimeout}};
  for (const auto& c : cases) {
    wire.rom.faults() = {.resendWrites = c.resends};
    const auto data = Pattern(1000, static_cast<uint8_t>(c.resends));
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), c.result) << c.resends;
    // RAM is compared only for writes reported as successful.
    if (c.result == aErrNone) {
      EXPECT_TRUE(RamHolds(NXPSerialClass::WRITE_ADDRESS, data));
    }
  }
}

TEST_F(Isp, WriteWhenRomFallsSilentMidTransferFailsWithinBudget) {
  Synced();
  // The ROM goes quiet partway into the 200-byte transfer. Write must report aErrIO within five
  // seconds instead of waiting indefinitely.
  wire.rom.faults() = {.silentAfter = 150};
  const auto data = Pattern(200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 200, data.data()), aErrIO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Isp, LostEchoBytesAreSurvived) {
  Synced();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  // Lose bytes at the start, the middle and the end of the echo ("P 0 29\r\n").
  for (int lose : {1, 2, 5, 6, 7}) {
    wire.rom.faults() = {.loseEcho = lose};
    EXPECT_EQ(isp.Prepare(0, 29), aErrNone) << lose;
    wire.rom.faults() = {.loseEcho = lose};
    const auto data = Pattern(200, static_cast<uint8_t>(lose));
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 200, data.data()), aErrNone) << lose;
    // Each pass uses a different seed, so a match proves this pass's data arrived.
    EXPECT_TRUE(RamHolds(NXPSerialClass::WRITE_ADDRESS, data));
  }
}

TEST_F(Isp, WronglyEchoedBytesAreSurvived) {
  Synced();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  // The same two-step check as lost echo, now with echo bytes replaced by wrong ones at three
  // positions.
  for (int corrupt : {1, 3, 6}) {
    wire.rom.faults() = {.corruptEcho = corrupt};
    EXPECT_EQ(isp.Prepare(0, 29), aErrNone) << corrupt;
    wire.rom.faults() = {.corruptEcho = corrupt};
    const auto data = Pattern(100, static_cast<uint8_t>(corrupt));
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 100, data.data()), aErrNone) << corrupt;
    EXPECT_TRUE(RamHolds(NXPSerialClass::WRITE_ADDRESS, data));
  }
}

TEST_F(Isp, LostEchoOfLineEndsIsSurvived) {
  Synced();
  // Only echoed line ends are lost here. The Prepare after the write proves the client has not
  // misread where the ROM's reply ended.
  for (int lost : {1, 2, 5}) {
    wire.rom.faults() = {.loseEchoCr = lost};
    EXPECT_EQ(isp.Prepare(0, 29), aErrNone) << lost;
    const auto data = Pattern(400, static_cast<uint8_t>(lost));
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 400, data.data()), aErrNone) << lost;
    EXPECT_TRUE(RamHolds(NXPSerialClass::WRITE_ADDRESS, data));
    EXPECT_EQ(isp.Prepare(0, 29), aErrNone) << "in step after the write, " << lost;
  }
}

TEST_F(Isp, RomThatNeverEchoesFailsSafely) {
  Synced();
  // A ROM that never echoes must make Unlock fail with some error; the exact code is not pinned
  // down.
  wire.rom.faults() = {.noEcho = true};
  EXPECT_NE(isp.Unlock(), aErrNone);
}

TEST_F(Isp, ReadVerifiesChecksumsAndAsksForResend) {
  Synced();
  // Known content is put in flash so that a read can be compared byte for byte.
  for (size_t i = 0; i < 2000; ++i) wire.rom.MutableFlash()[i] = static_cast<uint8_t>(i * 13);
  struct Case {
    bool echo;
    int corrupt;
    aErr result;
  } cases[] = {{true, 0, aErrNone}, {true, 2, aErrNone}, {true, 3, aErrTimeout},
               {false, 0, aErrNone}, {false, 1, aErrNone}};
  for (const auto& c : cases) {
    ASSERT_EQ(isp.SetEcho(c.echo), aErrNone);
    wire.rom.faults() = {.corruptReads = c.corrupt};
    std::vector<uint8_t> buf(1000, 0);
    EXPECT_EQ(isp.Read(0, 1000, buf.data()), c.result) << c.echo << " " << c.corrupt;
    if (c.result == aErrNone) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), wire.rom.Flash().begin()));
    }
    // Leftover ROM output is thrown away between cases. After a failed read, the ROM is fed two OK
    // lines so its transfer ends before the next case.
    wire.pending.clear();
    if (c.result != aErrNone) {
      wire.rom.Feed("OK\r\nOK\r\n");  // let the ROM finish the transfer
      wire.rom.TakeOutput();
    }
  }
}

TEST_F(Isp, FlashSequenceProgramsAndStarts) {
  Synced();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  ASSERT_EQ(isp.Erase(0, 29), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  const auto data = Pattern(5000);
  // 5000 bytes go in 4096-byte chunks: 0–4095, then 904 bytes at 4096. The Write count rounds up
  // to a multiple of 4 (e.g. 5 becomes 8; 904 stays 904). Each chunk is staged in RAM, its sectors
  // prepared, then copied to flash. Echo is off for the transfers and back on before ExecuteFrom.
  for (uint32_t a = 0; a < data.size(); a += 4096) {
    const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(data.size()) - a);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, (n + 3) & ~3u, data.data() + a), aErrNone);
    ASSERT_EQ(isp.Prepare(isp.SectorFromAddress(a), isp.SectorFromAddress(a + n - 1)), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(a, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(n)), aErrNone);
  }
  EXPECT_TRUE(std::equal(data.begin(), data.end(), wire.rom.Flash().begin()));
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);
  EXPECT_EQ(wire.rom.JumpedTo(), 0u);
}

TEST_F(Isp, FailedPortWriteIsReported) {
  Synced();
  // Once the port refuses writes, both a plain command and ExecuteFrom must report aErrIO.
  wire.failWrites = true;
  EXPECT_EQ(isp.Unlock(), aErrIO);
  EXPECT_EQ(isp.ExecuteFrom(0), aErrIO);
}

// Replies scripted byte for byte, for the readers' bounds.
struct Script {
  // The bytes the reader will see, loaded before each call. Put discards writes, and no block
  // writer is given to the stream.
  std::deque<uint8_t> bytes;
  static aErr Get(uint8_t* b, void* r) {
    auto* s = static_cast<Script*>(r);
    if (s->bytes.empty()) return aErrNotReady;
    *b = s->bytes.front();
    s->bytes.pop_front();
    return aErrNone;
  }
  static aErr Put(const uint8_t*, void*) { return aErrNone; }
};

TEST(IspReaders, LongLinesNeverOverrunTheBuffer) {
  Script script;
  NXPSerialClass isp;
  ASSERT_EQ(isp.Attach(aStream_Create(Script::Get, Script::Put, nullptr, nullptr, &script), 115200), aErrNone);
  const std::string longLine(3000, 'A');
  uint8_t buf[32];
  size_t n = 0;

  script.bytes.assign(longLine.begin(), longLine.end());
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  // A 3000-character line with no line end read into 16 bytes stores 15 characters plus a NUL at
  // buf[15]. The 0xEE sentinel at buf[16] proves nothing was written beyond the given size.
  isp.GetLine(buf, 16, &n, 100);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(buf[15], 0);
  EXPECT_EQ(buf[16], 0xEE);

  script.bytes.assign(longLine.begin(), longLine.end());
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  // Response keeps to the same 15-character bound when no expected text is given.
  isp.Response(buf, 16, &n, nullptr, 0);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(buf[16], 0xEE);

  // An expected text longer than the buffer is cut to the buffer.
  script.bytes.assign(longLine.begin(), longLine.end());
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  // The 3000-character expected text is cut to the 8-byte buffer: n is 8 and buf[8] keeps its
  // sentinel.
  isp.Response(buf, 8, &n, longLine.c_str(), 100);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf[8], 0xEE);

  // A line claiming 45 bytes decoded into a small buffer decodes nothing.
  uint8_t small[8];
  // "M" is the length character for 45 bytes; an 8-byte buffer cannot hold them, so uudecode
  // returns 0.
  EXPECT_EQ(NXPSerialClass::uudecode(small, sizeof small, ("M" + std::string(60, '!')).c_str()), 0u);
}

TEST(IspPort, MissingPortReportsNotFound) {
  NXPSerialClass isp;
  // A path that does not exist gives aErrNotFound and leaves the object unconnected, so a
  // following Sync reports aErrConnection.
  EXPECT_EQ(isp.Connect("/nonexistent/tty", 115200), aErrNotFound);
  EXPECT_FALSE(isp.Connected());
  EXPECT_EQ(isp.Sync(), aErrConnection);
}

// The real program on a pseudo-terminal, paced at 115200 baud, with a bad
// line: lost echo bytes and two RESENDs. A second object connects later
// without a new sync, as the recovery flow does.
TEST(IspOverPty, RecoverySequenceOnThrottledBadLine) {
  qvtest::TempDir dir;
  // The simulator runs at 115200 with a given serial number. It loses echo bytes, asks for two
  // write resends, and dumps its flash to a file when it stops.
  qvtest::Program sim({qvtest::program("lpcisp_sim"), "--baud", "115200", "--serial", "1,2,3,0xACFAECEA",
                          "--fault", "lose-echo=4", "--fault", "resend-writes=2", "--flash-out", dir / "flash.bin"});
  ASSERT_FALSE(sim.pty_path().empty());
  {
    NXPSerialClass isp;
    // 100000 is asked for, yet the connected port reports 115200.
    ASSERT_EQ(isp.Connect(sim.pty_path().c_str(), 100000), aErrNone);
    EXPECT_EQ(isp.Baud(), 115200u);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.DeviceID()[3], 0xACFAECEAu);
  }
  // The second object connects with no Sync and goes straight to Unlock. It relies on the ROM
  // staying synced from the first object.
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(sim.pty_path().c_str(), 115200), aErrNone);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  ASSERT_EQ(isp.Erase(0, 29), aErrNone);
  // The result of turning echo off is not checked here; the writes that follow would fail if the
  // ROM were out of step.
  isp.SetEcho(false);
  std::vector<uint8_t> image(8192);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
  for (uint32_t a = 0; a < image.size(); a += 4096) {
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data() + a), aErrNone);
    ASSERT_EQ(isp.Prepare(isp.SectorFromAddress(a), isp.SectorFromAddress(a + 4095)), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(a, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
  }
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
  // The simulator's first output line is fixed by the sync it saw. The remaining lines are read
  // until one is empty (after the 2000 read limit), looking for the jump to address 0.
  EXPECT_EQ(sim.read_line(2000), "sync 14746");
  std::string line;
  bool started = false;
  while (!(line = sim.read_line(2000)).empty()) started |= line == "go 0x00000000";
  EXPECT_TRUE(started);
  isp.Disconnect();
  EXPECT_EQ(sim.stop().exit_code(), 0);
  std::ifstream f(dir / "flash.bin", std::ios::binary);
  std::vector<uint8_t> flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The flash dump is 0x80000 bytes. The image must sit at its start, and the byte just past it
  // must still read 0xFF.
  ASSERT_EQ(flash.size(), 0x80000u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(flash[image.size()], 0xFF);
}

}  // namespace
