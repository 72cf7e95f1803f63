/*
 * Tests SDPLoader at three levels: against a scripted in-process transport, then through the HID
 * transport over the hidapi double and its boot ROM model, then through the serial transport on
 * pseudo-terminals, where the device side is either played by the test or run by the simulator
 * program. A transport handed over with setLoader is deleted by the loader. Transports driven
 * directly are stack objects owned by the test. The tests share no state; the Hid fixture resets
 * the double before each test.
 */
#include "recovery/imx/SDPLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli/Log.h"
#include "recovery/imx/HID_SDPLoader.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"
#include "recovery/imx/Serial_SDPLoader_unix.h"
#include "sim/hidapi_double/HidapiDouble.h"
#include "testing/process.h"
#include "testing/pty_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * 7 + 3 cut to 8 bits (0 gives 3, 1 gives 10, 36 gives 255), so an image is never
// one repeated byte and a wrong or reordered chunk shows in comparisons.
Bytes Image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Records packets and plays back scripted replies, one per readData call.
struct ScriptedTransport : SDPLoader_Interface {
  // Must be set before the first write; it points at the test's own vector so the recorded packets
  // outlive the transport, which the loader deletes.
  std::vector<Bytes>* sent;
  std::vector<Bytes> replies;
  bool initOk = true;
  // Compared with the number of packets recorded so far; -1 never matches.
  ssize_t failWriteAt = -1;  // packet index whose write fails
  bool init() override { return initOk; }
  ssize_t writeData(const Bytes& p) override {
    // The failing packet is not recorded, so sent stays at that index.
    if (static_cast<ssize_t>(sent->size()) == failWriteAt) return -1;
    sent->push_back(p);
    return static_cast<ssize_t>(p.size());
  }
  ssize_t readData(Bytes& d, unsigned) override {
    // An exhausted script reads as silence (0 bytes), as from a device that never answers.
    if (replies.empty()) return 0;
    Bytes r = replies.front();
    replies.erase(replies.begin());
    d.insert(d.end(), r.begin(), r.end());
    return static_cast<ssize_t>(r.size());
  }
  bool getDataFromBuffer(const Bytes& d, unsigned offset, uint32_t& v) override {
    if (d.size() < 8) return false;
    // The response word follows the 4-byte mode word, least significant byte first, as on the
    // serial transport; 8 bytes are the minimum.
    v |= d[4 + offset] | d[5 + offset] << 8 | d[6 + offset] << 16 | static_cast<uint32_t>(d[7 + offset]) << 24;
    return true;
  }
};

// Read little-endian, the first four bytes give kHabOpen and the last four kStatusOk; in
// kCompleteReply they give kWriteComplete.
const Bytes kStatusReply = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
const Bytes kCompleteReply = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};

TEST(SdpLoader, TransportIsSetOnceAndInitReportsItsAbsenceOrFailure) {
  SDPLoader loader;
  // 1 before any transport is set.
  EXPECT_EQ(loader.init(), 1);
  EXPECT_FALSE(loader.setLoader(nullptr));
  std::vector<Bytes> sent;
  auto* first = new ScriptedTransport;
  first->sent = &sent;
  first->initOk = false;
  EXPECT_TRUE(loader.setLoader(first));
  ScriptedTransport second;
  // Refused, so the loader does not own `second`, which stays a stack object.
  EXPECT_FALSE(loader.setLoader(&second));
  EXPECT_EQ(loader.init(), aErrIO);  // still the first transport
  uint64_t fp = 0;
  // Nothing is scripted, so every status query reads silence.
  EXPECT_EQ(loader.getFingerprint(fp), SDPLoader::LOADER_NO_ACK);
}

TEST(SdpLoader, WriteLoaderOutcomes) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;  // per readData call: status attempts, one per chunk, final
    ssize_t failWriteAt;
    int result;
    size_t packetsSent;
  } cases[] = {
      {"clean", {kStatusReply, {}, {}, {}, kCompleteReply}, -1, 0, 5},
      {"status on fifth try", {{}, {}, {}, {}, kStatusReply, {}, {}, {}, kCompleteReply}, -1, 0, 9},
      {"never answers", {{}, {}, {}, {}, {}}, -1, SDPLoader::LOADER_NO_ACK, 5},
      {"talks mid transfer", {kStatusReply, {}, {0x33}}, -1, SDPLoader::LOADER_ABORTED, 3},
      {"no completion", {kStatusReply, {}, {}, {}, kStatusReply}, -1, SDPLoader::LOADER_NOT_COMPLETE, 5},
      {"write fails", {kStatusReply, {}, {}, {}}, 3, SDPLoader::LOADER_ABORTED, 3},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> sent;
    auto* t = new ScriptedTransport;
    t->sent = &sent;
    t->replies = c.replies;
    t->failWriteAt = c.failWriteAt;
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(t));
    // 2500 bytes make three data packets (1024, 1024, 452). The clean run sends 5 packets: a
    // status query, one more command and three chunks. The fifth-try case adds four unanswered
    // queries, giving 9. failWriteAt 3 fails the second chunk and leaves 3 recorded.
    EXPECT_EQ(loader.writeLoader(Image(2500), 0x20000000), c.result) << c.what;
    EXPECT_EQ(sent.size(), c.packetsSent) << c.what;
  }
}

// The HID transport against the hidapi double and the ROM model behind it.
struct Hid : ::testing::Test {
  void SetUp() override { hiddouble::Reset(); }
  // Loaders are locals of the test body and are gone by now, so this checks that the HID transport
  // closed every handle and undid each init.
  void TearDown() override {
    EXPECT_EQ(hiddouble::OpenHandles(), 0);
    EXPECT_EQ(hiddouble::InitCount(), 0);
  }
  static SDPLoader* Make(SDPLoader& loader) {
    // The result of setLoader is not checked; a fresh loader accepts a non-null transport.
    loader.setLoader(new HID_SDPLoader(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID));
    return &loader;
  }
};

TEST_F(Hid, LoaderWrittenAndStarted) {
  SDPLoader loader;
  ASSERT_EQ(Make(loader)->init(), aErrNone);
  const Bytes image = Image(2500);
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  ASSERT_EQ(hiddouble::Rom().Images().count(0x20000000), 1u);
  EXPECT_EQ(hiddouble::Rom().Images().at(0x20000000), image);
  // The jump target lies 1024 bytes into the image written above.
  loader.startLoader(0x20000400);
  EXPECT_EQ(hiddouble::Rom().JumpedTo(), 0x20000400u);
  EXPECT_EQ(hiddouble::RejectedWrites(), 0);
}

TEST_F(Hid, FingerprintFromTheTwoIdRegisters) {
  hiddouble::Reset({.fingerprintLow = 0x89ABCDEF, .fingerprintHigh = 0x01234567, .faults = {}});
  SDPLoader loader;
  ASSERT_EQ(Make(loader)->init(), aErrNone);
  uint64_t fp = 0;
  EXPECT_EQ(loader.getFingerprint(fp), 0);
  // The high register fills the upper 32 bits: 0x01234567 << 32 | 0x89ABCDEF.
  EXPECT_EQ(fp, 0x0123456789ABCDEFull);
}

TEST_F(Hid, RomFaults) {
  struct Case {
    const char* what;
    imxsim::Faults faults;
    int result;
    int statusQueries;
  } cases[] = {
      {"four ignored queries", {.ignoreStatus = 4}, 0, 5},
      {"five ignored queries", {.ignoreStatus = 5}, SDPLoader::LOADER_NO_ACK, 5},
      {"chatter", {.chatter = true}, SDPLoader::LOADER_ABORTED, 1},
      {"failed completion", {.failComplete = true}, SDPLoader::LOADER_NOT_COMPLETE, 1},
  };
  for (const auto& c : cases) {
    hiddouble::Reset({.faults = c.faults});
    SDPLoader loader;
    ASSERT_EQ(Make(loader)->init(), aErrNone);
    EXPECT_EQ(loader.writeLoader(Image(3000), 0x20000000), c.result) << c.what;
    // With up to four ignored queries the fifth of STATUS_ATTEMPTS is answered; five exhaust them.
    // Chatter and failed completion both start after the first query was answered.
    EXPECT_EQ(hiddouble::Rom().StatusQueries(), c.statusQueries) << c.what;
  }
}

TEST_F(Hid, AbsentDeviceFailsInit) {
  hiddouble::SetPresent(false);
  SDPLoader loader;
  EXPECT_EQ(Make(loader)->init(), aErrIO);
  // A transport for another vendor and product finds no device, and its writes fail without an
  // open device.
  HID_SDPLoader other(0x1234, 0x0130);
  EXPECT_FALSE(other.init());
  EXPECT_LT(other.writeData({1, 2, 3}), 0);
}

TEST_F(Hid, SecurityModeReportCutToFiveBytes) {
  HID_SDPLoader hid(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
  ASSERT_TRUE(hid.init());
  // 17 bytes: the report ID and the 16-byte command.
  ASSERT_EQ(hid.writeData(sdp::CommandPacket(sdp::kErrorStatus, 0, 0, 0)), 17);
  Bytes reply;
  EXPECT_EQ(hid.readData(reply, 100), 70);
  ASSERT_EQ(reply.size(), 70u);
  EXPECT_EQ(reply[0], 3);
  // 70 bytes are the 5-byte security-mode report (ID 3) followed by the 65-byte response report
  // (ID 4) starting at byte 5; the word sits at bytes 6..9.
  EXPECT_EQ(reply[5], 4);
  uint32_t w = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(reply, 0, w));
  EXPECT_EQ(w, sdp::kStatusOk);
}

TEST_F(Hid, AnswerLeftFromAnEarlierCommandIsDroppedBeforeTheNext) {
  HID_SDPLoader hid(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
  ASSERT_TRUE(hid.init());
  const Bytes status = sdp::CommandPacket(sdp::kErrorStatus, 0, 0, 0);
  ASSERT_EQ(hid.writeData(status), 17);  // its answer is never read
  ASSERT_EQ(hid.writeData(status), 17);
  Bytes reply;
  EXPECT_EQ(hid.readData(reply, 100), 70);
  Bytes rest;
  // A zero-timeout read finds nothing, so the first answer was dropped rather than queued behind
  // the second.
  EXPECT_EQ(hid.readData(rest, 0), 0);
}

// The serial transport against a device played by the test: an answer that
// comes too late for its command is not taken for the next one, and a reply
// that arrives in pieces is read whole.
TEST(SerialSdp, LateAnswerDroppedAndReplyInPiecesReadWhole) {
  qvtest::PtyPair pty(true);
  ASSERT_TRUE(pty.ok());
  Serial_SDPLoader port(pty.path());
  port.setSettleMs(0);
  ASSERT_TRUE(port.init());
  const Bytes status = sdp::CommandPacket(sdp::kErrorStatus, 0, 0, 0);
  const auto answer = [&](uint32_t word, size_t from, size_t to) {
    const Bytes a = {0x56, 0x78, 0x78, 0x56, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                     static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    ASSERT_EQ(write(pty.master(), a.data() + from, to - from), static_cast<ssize_t>(to - from));
  };

  // 16, not 17: the serial transport sends the command without its report ID.
  ASSERT_EQ(port.writeData(status), 16);
  ASSERT_EQ(pty.receive(16).size(), 16u);
  Bytes none;
  // No answer within 20 ms.
  EXPECT_EQ(port.readData(none, 20), 0);
  answer(0xAAAAAAAA, 0, 8);  // too late
  // Wait until the late answer sits in the port's input queue.
  const int look = open(pty.path(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  // A second descriptor on the same terminal sees the queued input without consuming it; poll
  // returns 1 once the 8 bytes are there, giving up after 2000 ms.
  pollfd p{look, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  close(look);

  // Sending a command packet (report ID 1) flushes the port's input, which discards the late
  // answer.
  ASSERT_EQ(port.writeData(status), 16);
  ASSERT_EQ(pty.receive(16).size(), 16u);
  std::thread device([&] {
    // 3 bytes, a 30 ms pause, then the other 5; readData keeps waiting because 3 bytes are fewer
    // than the 8 it counts as a whole reply.
    answer(sdp::kStatusOk, 0, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    answer(sdp::kStatusOk, 3, 8);
  });
  Bytes reply;
  const ssize_t got = port.readData(reply, 1000);
  device.join();
  // 8 rather than 16 shows the late answer was not read along with it.
  EXPECT_EQ(got, 8);
  uint32_t word = 0;
  EXPECT_TRUE(port.getDataFromBuffer(reply, 0, word));
  EXPECT_EQ(word, sdp::kStatusOk);
}

// The serial transport against the simulator program on a pseudo-terminal.
TEST(SerialSdp, LoaderWrittenFingerprintReadAndStartedOverPty) {
  qvtest::TempDir dir;
  // The simulator ignores its first two status queries, so the loader's retries are exercised.
  qvtest::Program sim({qvtest::program("imxsdp_sim"), "--baud", "115200", "--fingerprint", "0x11223344,0x55667788",
                          "--fault", "ignore-status=2", "--save", dir / "image.bin"});
  ASSERT_FALSE(sim.pty_path().empty());
  auto* serial = new Serial_SDPLoader(sim.pty_path().c_str());
  serial->setSettleMs(20);
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(serial));
  ASSERT_EQ(loader.init(), aErrNone);
  uint64_t fp = 0;
  EXPECT_EQ(loader.getFingerprint(fp), 0);
  // The first value names the low register, so it ends up in the lower 32 bits.
  EXPECT_EQ(fp, 0x5566778811223344ull);
  const Bytes image = Image(5000);
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  loader.startLoader(0x20000400);
  // 5000 bytes go out as five data packets.
  EXPECT_EQ(sim.read_line(2000), "write 0x20000000 5000");
  EXPECT_EQ(sim.read_line(2000), "jump 0x20000400");
  EXPECT_EQ(sim.stop().exit_code(), 0);
  std::ifstream f(dir / "image.bin", std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), image);
}

TEST(SerialSdp, NotATerminalOrMissingFailsInit) {
  Serial_SDPLoader notTty("/dev/null");
  notTty.setSettleMs(0);
  // /dev/null opens but is not a terminal.
  EXPECT_FALSE(notTty.init());
  Serial_SDPLoader missing("/nonexistent/ttyUSB9");
  EXPECT_FALSE(missing.init());
  // A port that never opened rejects writes.
  EXPECT_LT(missing.writeData({1, 2}), 0);
}

TEST(SerialSdp, WriteToAPortThatTakesNothingEndsInAnError) {
  // A pty whose device side never reads stands for an unplugged adapter.
  qvtest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Serial_SDPLoader port(pty.path());
  port.setSettleMs(0);
  ASSERT_TRUE(port.init());
  const auto t0 = std::chrono::steady_clock::now();
  // 1 MiB never fits in a queue nobody drains; writeData gives up once no byte has gone out for
  // WRITE_STALL_LIMIT_MS, and the upper bound allows 2 s of slack.
  EXPECT_EQ(port.writeData(Bytes(1 << 20, 0x55)), -1);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS));
  EXPECT_LT(took, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS + 2000));
}

}  // namespace
