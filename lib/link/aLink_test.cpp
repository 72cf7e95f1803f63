#include "link/aLink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/aLinkManagerInternal.h"
#include "testing/wait_until.h"

namespace {

using Wire = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

Packet MakePacket(const Wire& wire) {
  return Packet(aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2));
}

Wire WireOf(const aPacket* p) {
  Wire w(2 + p->dataSize);
  aPacket_WireForm(p, w.data());
  return w;
}

using qvtest::WaitUntil;

// ---- a stream over one end of a socket pair, with fault switches ----------

struct StreamFaults {
  std::atomic<bool> failReads{false};
  std::mutex m;
  std::vector<size_t> writes;  // size of each stream write
};

struct TestStreamRef {
  int fd;
  std::shared_ptr<StreamFaults> faults;
};

aErr sTestGet(uint8_t* byte, void* ref) {
  auto* r = static_cast<TestStreamRef*>(ref);
  if (r->faults->failReads) return aErrIO;
  pollfd p{r->fd, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return aErrNotReady;  // bounded wait, like the real streams
  const ssize_t n = recv(r->fd, byte, 1, 0);
  return n == 1 ? aErrNone : aErrIO;  // peer gone: an I/O error, never a spin
}

// The same read with a bounded wait: callers waiting for a packet then read
// the stream themselves.
aErr sTestGetWithin(uint8_t* byte, uint32_t waitMs, void* ref) {
  auto* r = static_cast<TestStreamRef*>(ref);
  if (r->faults->failReads) return aErrIO;
  pollfd p{r->fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(waitMs)) <= 0) return aErrNotReady;
  const ssize_t n = recv(r->fd, byte, 1, 0);
  return n == 1 ? aErrNone : aErrIO;
}

aErr sTestWrite(const uint8_t* data, size_t length, void* ref) {
  auto* r = static_cast<TestStreamRef*>(ref);
  {
    std::lock_guard<std::mutex> lock(r->faults->m);
    r->faults->writes.push_back(length);
  }
  return send(r->fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? aErrNone : aErrWrite;
}

aErr sTestPut(const uint8_t* byte, void* ref) { return sTestWrite(byte, 1, ref); }

aErr sTestDelete(void* ref) {
  auto* r = static_cast<TestStreamRef*>(ref);
  close(r->fd);
  delete r;
  return aErrNone;
}

// ---- the module on the other end ------------------------------------------

// Answers synchronisation from its address, records route commands and
// answers requests from a table; any other packet or a malformed byte is
// recorded as unexpected and fails the test.
class FakeModule {
 public:
  FakeModule(int fd, uint8_t address) : fd_(fd), address_(address) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeModule() {
    stop_ = true;
    thread_.join();
    close(fd_);
    std::lock_guard<std::mutex> lock(m_);
    EXPECT_TRUE(unexpected_.empty()) << "unexpected bytes from the host: "
                                     << testing::PrintToString(unexpected_);
  }
  void answer(const Wire& request, const Wire& reply) {
    std::lock_guard<std::mutex> lock(m_);
    table_[request] = reply;
  }
  void send(const Wire& bytes) {
    std::lock_guard<std::mutex> lock(write_);
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::vector<uint8_t> routes() {
    std::lock_guard<std::mutex> lock(m_);
    return routes_;
  }
  std::vector<Wire> received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  int syncRequests() { return syncRequests_; }

  std::atomic<bool> answerSync{true};
  std::atomic<bool> closeOnRelease{false};  // hang up when the host lets go

 private:
  // The module's side of the framing: any address byte (the host's control
  // packets use odd ones), a length of at most 28, then the data.
  void run() {
    Wire w;
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      uint8_t b;
      if (recv(fd_, &b, 1, 0) != 1) break;
      w.push_back(b);
      if (w.size() == 2 && w[1] > aMAXPACKETBYTES) {
        record(w);
        w.clear();
        continue;
      }
      if (w.size() >= 2 && w.size() == 2u + w[1]) {
        handle(w);
        w.clear();
      }
    }
  }
  void handle(const Wire& w) {
    if (w == Wire{0xAD, 0x00}) {
      ++syncRequests_;
      if (answerSync) send({address_, 0x00});
      return;
    }
    if (w.size() == 3 && w[0] == 0xAF && w[1] == 1) {
      {
        std::lock_guard<std::mutex> lock(m_);
        routes_.push_back(w[2]);
      }
      if (w[2] == 0 && closeOnRelease) shutdown(fd_, SHUT_RDWR);
      return;
    }
    Wire reply;
    {
      std::lock_guard<std::mutex> lock(m_);
      received_.push_back(w);
      auto it = table_.find(w);
      if (it == table_.end()) {
        if (w[1] == 2 && w[2] == 0x00) return;  // heartbeat answers are checked by the tests
        unexpected_.push_back(w);
        return;
      }
      reply = it->second;
    }
    send(reply);
  }
  void record(const Wire& w) {
    std::lock_guard<std::mutex> lock(m_);
    unexpected_.push_back(w);
  }

  int fd_;
  uint8_t address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_, write_;
  std::map<Wire, Wire> table_;
  std::vector<uint8_t> routes_;
  std::vector<Wire> received_, unexpected_;
  std::atomic<int> syncRequests_{0};
};

// A link over a socket pair to a fake module at address 4. With the
// parameter set the stream can bound a read's wait, so that a caller waiting
// for a packet reads the stream itself instead of the input thread.
class LinkTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (id != 0) {
      EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
    module.reset();
    EXPECT_EQ(aLinkManager_Count(), 0u);
  }
  void open() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    faults = std::make_shared<StreamFaults>();
    aStream* s = aStream_Create(sTestGet, sTestPut, sTestWrite, sTestDelete,
                                new TestStreamRef{fds[0], faults});
    if (GetParam()) {
      ASSERT_EQ(aStream_SetGetWithinProc(s, sTestGetWithin), aErrNone);
    }
    module = std::make_unique<FakeModule>(fds[1], 0x04);
    id = aLink_Create(s);
    ASSERT_NE(id, 0u);
  }
  void sync() {
    ASSERT_EQ(aLink_Sync(id), aErrNone);
    ASSERT_EQ(aLink_GetStatus(id), RUNNING);
  }
  static bool IsCommand(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
  }
  // Whether a packet with this command is queued, without taking it.
  static bool Queued(uint32_t link, uint8_t command) {
    struct Look {
      uint8_t command;
      bool seen;
    } look{command, false};
    aLink_GetFirst(link, [](const aPacket* p, const void* ref) {
      auto* l = const_cast<Look*>(static_cast<const Look*>(ref));
      if (p->dataSize > 0 && p->data[0] == l->command) l->seen = true;
      return false;
    }, &look);
    return look.seen;
  }
  uint32_t id = 0;
  std::shared_ptr<StreamFaults> faults;
  std::unique_ptr<FakeModule> module;
};

TEST_P(LinkTest, Sync_ModuleAnswers_RunningWithAddressAndRequestsFlow) {
  sync();
  EXPECT_EQ(aLink_GetModuleAddress(id), 0x04);
  EXPECT_EQ(aLink_GetPacket(id), nullptr) << "sync answers must not reach the caller";
  module->answer({0x04, 3, 0x03, 0x48, 0x20}, {0x04, 4, 0x03, 0x08, 0x00, 0x12});
  Packet req = MakePacket({0x04, 3, 0x03, 0x48, 0x20});
  ASSERT_EQ(aLink_PutPacket(id, req.get()), aErrNone);
  const uint8_t cmd = 0x03;
  Packet reply(aLink_AwaitFirst(id, IsCommand, &cmd, 2000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(WireOf(reply.get()), (Wire{0x04, 4, 0x03, 0x08, 0x00, 0x12}));
  EXPECT_EQ(module->routes(), (std::vector<uint8_t>{1}));
}

TEST_P(LinkTest, Sync_NeverAnswered_FailsInBoundedTimeAndKeepsTrying) {
  module->answerSync = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(aLink_GetStatus(id), SYNCING);
  EXPECT_GE(module->syncRequests(), 12);  // an attempt per idle read, six packets each
  const uint8_t any = 0;
  EXPECT_EQ(aLink_AwaitFirst(id, IsCommand, &any, 200), nullptr);
  // A module that starts answering brings the link back.
  module->answerSync = true;
  EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == RUNNING; }));
}

// Callers that write their packets themselves when the writer is idle and
// callers whose packets queue behind it: each caller's packets reach the
// module in the order it put them.
TEST_P(LinkTest, PacketsFromSeveralThreads_EachThreadsOrderKeptOnTheWire) {
  sync();
  // Two-byte packets of command 0 go unanswered by the fake module; the
  // second byte numbers them, thread after thread.
  constexpr int kThreads = 3, kEach = 80;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Packet p = MakePacket({0x04, 2, 0x00, uint8_t(t * kEach + i)});
        EXPECT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
        if (i % 7 == 0) std::this_thread::yield();  // lets the writer fall idle now and then
      }
    });
  for (auto& c : callers) c.join();
  ASSERT_TRUE(WaitUntil([&] { return module->received().size() >= size_t(kThreads * kEach); }));
  std::vector<int> next(kThreads, 0);
  for (const Wire& w : module->received()) {
    if (w.size() != 4 || w[2] != 0x00) continue;
    const int t = w[3] / kEach;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(w[3] % kEach, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_P(LinkTest, Heartbeat_AnsweredAndNeverQueued) {
  sync();
  module->send({0x04, 0x02, 0x00, 0x01});
  module->send({0x04, 0x02, 0x00, 0xFF});
  EXPECT_TRUE(WaitUntil([&] { return module->received().size() == 2; }));
  EXPECT_EQ(module->received(), (std::vector<Wire>{{0x04, 2, 0x00, 0x03}, {0x04, 2, 0x00, 0x01}}));
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_P(LinkTest, GarbageMidStream_ResyncsAndKeepsQueuedPackets) {
  sync();
  module->send({0x04, 2, 0x11, 0x01});
  const uint8_t first = 0x11;
  ASSERT_TRUE(WaitUntil([&] { return Queued(id, first); }));
  // Bytes that cannot start a packet: the link has lost step.
  module->send({0x05, 0x07, 0x09});
  ASSERT_TRUE(WaitUntil([&] { return module->syncRequests() >= 12; }));
  ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == RUNNING; }));
  module->send({0x04, 2, 0x33, 0x01});
  const uint8_t third = 0x33;
  Packet p3(aLink_AwaitFirst(id, IsCommand, &third, 2000));
  ASSERT_TRUE(p3);
  Packet p1(aLink_GetFirst(id, IsCommand, &first));
  EXPECT_TRUE(p1) << "a packet queued before the resync was lost";
}

TEST_P(LinkTest, Destroy_ReleasesRouteBeforeThreadsEnd) {
  ASSERT_TRUE(WaitUntil([&] { return module->routes().size() == 1; }));
  ASSERT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(WaitUntil([&] { return module->routes().size() == 2; }));
  EXPECT_EQ(module->routes(), (std::vector<uint8_t>{1, 0}));
}

TEST_P(LinkTest, PooledWrites_200Packets_FewWritesNoneOver4096) {
  sync();
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  Wire request{0x04, 28, 0x77};
  request.resize(30, 0x55);
  module->answer(request, {});
  {
    std::lock_guard<std::mutex> lock(faults->m);
    faults->writes.clear();
  }
  Packet p = MakePacket(request);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
  ASSERT_TRUE(WaitUntil([&] { return module->received().size() == 200; }));
  std::lock_guard<std::mutex> lock(faults->m);
  size_t total = 0;
  for (size_t w : faults->writes) {
    EXPECT_LE(w, 4096u);
    total += w;
  }
  EXPECT_EQ(total, 200u * 30);
  // How many packets share a write depends on how far the writer lags the
  // producer; pooling must still merge most of them (200 alone would be 200).
  EXPECT_LE(faults->writes.size(), 100u) << testing::PrintToString(faults->writes);
}

TEST_P(LinkTest, UserFilter_ConsumesPacketsBeforeQueue) {
  sync();
  struct Seen {
    std::atomic<int> count{0};
  } seen;
  auto filter = [](const aPacket* p, void* ref) {
    static_cast<Seen*>(ref)->count++;
    return p->data[0] == 0x40;
  };
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, filter, &seen), aErrNone);
  module->send({0x04, 1, 0x40});
  module->send({0x04, 1, 0x41});
  const uint8_t passed = 0x41;
  Packet p(aLink_AwaitFirst(id, IsCommand, &passed, 2000));
  ASSERT_TRUE(p);
  EXPECT_EQ(seen.count.load(), 2);
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  module->send({0x04, 1, 0x40});
  const uint8_t consumedBefore = 0x40;
  EXPECT_TRUE(Packet(aLink_AwaitFirst(id, IsCommand, &consumedBefore, 2000)));
}

TEST_P(LinkTest, PacketLog_RecordsBothDirectionsAndGuardsItsSize) {
  sync();
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 1024), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 2048), aErrBusy);
  module->answer({0x04, 1, 0x09}, {0x04, 2, 0x09, 0x01});
  Packet req = MakePacket({0x04, 1, 0x09});
  aLink_PutPacket(id, req.get());
  const uint8_t cmd = 0x09;
  ASSERT_TRUE(Packet(aLink_AwaitFirst(id, IsCommand, &cmd, 2000)));
  std::vector<std::pair<int32_t, Wire>> records;
  for (;;) {
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    int32_t dir;
    if (aLink_PacketDebug_Read(id, &dir, &len, buf) != aErrNone) break;
    records.emplace_back(dir, Wire(buf, buf + len));
  }
  EXPECT_EQ(records, (std::vector<std::pair<int32_t, Wire>>{{1, {0x04, 1, 0x09}},
                                                            {2, {0x04, 2, 0x09, 0x01}}}));
  EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
}

TEST_P(LinkTest, ReadErrors_IOErrorStatusThenResyncWhenModuleReturns) {
  sync();
  faults->failReads = true;
  ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == IO_ERROR; }));
  const uint8_t any = 0x03;
  EXPECT_EQ(aLink_AwaitFirst(id, IsCommand, &any, 100), nullptr);
  faults->failReads = false;
  ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == RUNNING; }));
  module->answer({0x04, 3, 0x03, 0x48, 0x20}, {0x04, 4, 0x03, 0x08, 0x00, 0x12});
  Packet req = MakePacket({0x04, 3, 0x03, 0x48, 0x20});
  aLink_PutPacket(id, req.get());
  EXPECT_TRUE(Packet(aLink_AwaitFirst(id, IsCommand, &any, 2000)));
}

TEST_P(LinkTest, AwaitFirst_ReturnsNullPromptlyWhenLinkGoes) {
  sync();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    const uint8_t never = 0x99;
    aPacket* p = aLink_AwaitFirst(id, IsCommand, &never, 60000);
    EXPECT_EQ(p, nullptr);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  uint32_t copy = id;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(aLink_Destroy(&copy), aErrNone);
  id = 0;
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A caller that waits after putting pooled packets writes them itself, in
// one write (two when the output thread's late flush cuts in).
TEST_P(LinkTest, PooledWrites_PutThenWait_OneWriteCarriesThePackets) {
  sync();
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  Wire piece{0x04, 28, 0x77};
  piece.resize(30, 0x55);
  module->answer(piece, {});
  module->answer({0x04, 1, 0x78}, {0x04, 1, 0x79});
  {
    std::lock_guard<std::mutex> lock(faults->m);
    faults->writes.clear();
  }
  Packet p = MakePacket(piece);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
  Packet last = MakePacket({0x04, 1, 0x78});
  ASSERT_EQ(aLink_PutPacket(id, last.get()), aErrNone);
  const uint8_t answer = 0x79;
  ASSERT_TRUE(Packet(aLink_AwaitFirst(id, IsCommand, &answer, 2000)));
  const std::vector<Wire> got = module->received();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.back(), (Wire{0x04, 1, 0x78}));
  std::lock_guard<std::mutex> lock(faults->m);
  size_t total = 0;
  for (size_t w : faults->writes) total += w;
  EXPECT_EQ(total, 20u * 30 + 3);
  EXPECT_LE(faults->writes.size(), 2u) << testing::PrintToString(faults->writes);
}

// Two callers wait at once for different packets, which come in the other
// order: whichever reads the stream queues the other's packet for it.
TEST_P(LinkTest, TwoWaiters_EachGetsItsOwnPacket) {
  sync();
  std::atomic<int> waiting{0};
  auto wait = [&](uint8_t command) {
    ++waiting;
    Packet p(aLink_AwaitFirst(id, IsCommand, &command, 3000));
    ASSERT_TRUE(p) << "command " << int(command);
    EXPECT_EQ(WireOf(p.get()), (Wire{0x04, 1, command}));
  };
  std::thread a(wait, uint8_t(0x21)), b(wait, uint8_t(0x22));
  ASSERT_TRUE(WaitUntil([&] { return waiting == 2; }));
  std::this_thread::sleep_for(20ms);  // both inside their waits
  module->send({0x04, 1, 0x22});
  std::this_thread::sleep_for(20ms);
  module->send({0x04, 1, 0x21});
  a.join();
  b.join();
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Readers, LinkTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("WaitingCallerReads") : std::string("InputThreadReads");
});

std::atomic<int> gImpatientReads{0};
aErr sImpatientGet(uint8_t*, void*) {
  gImpatientReads++;
  return aErrNotReady;
}
aErr sDiscardWrite(const uint8_t*, size_t, void*) { return aErrNone; }

TEST(LinkIdle, StreamWithoutReadWait_DoesNotSpin) {
  uint32_t id = aLink_Create(aStream_Create(sImpatientGet, nullptr, sDiscardWrite, nullptr, nullptr));
  ASSERT_NE(id, 0u);
  gImpatientReads = 0;
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(gImpatientReads.load(), 60) << "the input thread polls without pause";
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  ASSERT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkSpec, CopyKeepsAllBytesAndDestroyNulls) {
  linkSpec* spec = aLinkSpec_Create(SERIAL);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, static_cast<uint32_t>(SERIAL));
  EXPECT_EQ(spec->serial_num, 0u);
  spec->t.serial.baudrate = 115200;
  std::strcpy(spec->t.serial.port, "/dev/ttyUSB0");
  linkSpec* copy = aLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(spec, nullptr);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
  EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
  aLinkSpec_Destroy(&copy);
}

TEST(LinkTable, UnknownIdentifiers_FailCleanly) {
  const uint32_t bogus = 0x7FFFFFF0;
  uint32_t id = bogus;
  Packet p = MakePacket({0x04, 0});
  EXPECT_EQ(aLink_Destroy(&id), aErrParam);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aLink_GetStatus(bogus), INVALID_LINK_STREAM);
  EXPECT_EQ(aLink_PutPacket(bogus, p.get()), aErrParam);
  EXPECT_EQ(aLink_AwaitPacket(bogus, 10), nullptr);
  EXPECT_EQ(aLink_ForceRoute(bogus, 1), aErrNotFound);
  EXPECT_EQ(aLink_Start(bogus), aErrParam);
  EXPECT_EQ(aLink_Init(bogus, nullptr), 0u);
  EXPECT_EQ(aLink_DrainPackets(bogus, [](const aPacket*, const void*) { return true; }, nullptr), 0u);
}

TEST(LinkTable, RefusedCreations_LeaveNoEntry) {
  EXPECT_EQ(aLink_CreateSerial(0x1234, "/nonexistent/tty", 14400), 0u);
  EXPECT_EQ(aLink_CreateSerial(0x1234, "/nonexistent/tty", 9600), 0u);
  EXPECT_EQ(aLink_CreateUSB(0xABCD), 0u);
  EXPECT_EQ(aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), 1), 0u);  // nothing listens on port 1
  EXPECT_EQ(aLink_CreateClient(htonl(INADDR_LOOPBACK), 9, 0), 0u);
  EXPECT_EQ(aLink_CreateClient(htonl(INADDR_LOOPBACK), 9, 0x7FFFFFF0), 0u);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

// A listening socket on 127.0.0.1 whose connections each get a fake module.
class TcpModules {
 public:
  TcpModules() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_);
        modules_.push_back(std::make_unique<FakeModule>(fd, 0x06));
      }
    });
  }
  ~TcpModules() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(m_);
    return modules_.size();
  }
  uint16_t port = 0;

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::unique_ptr<FakeModule>> modules_;
};

TEST(TcpLink, SameAddressShared_SurvivesOneDestroy) {
  TcpModules modules;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  uint32_t a = aLink_CreateTCPIP(loopback, modules.port);
  ASSERT_NE(a, 0u);
  uint32_t b = aLink_CreateTCPIP(loopback, modules.port);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(WaitUntil([&] { return modules.connections() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(modules.connections(), 1u) << "the second holder must not connect again";
  const uint32_t keep = a;
  ASSERT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_EQ(aLink_GetStatus(keep), RUNNING);
  ASSERT_EQ(aLink_Sync(keep), aErrNone);
  EXPECT_EQ(aLink_GetModuleAddress(keep), 0x06);
  ASSERT_EQ(aLink_Destroy(&a), aErrNone);
  EXPECT_EQ(aLink_GetStatus(keep), INVALID_LINK_STREAM);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

TEST(TcpLink, Reset_ReconnectsAndRuns) {
  TcpModules modules;
  uint32_t id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), modules.port);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), RUNNING);
  EXPECT_TRUE(WaitUntil([&] { return modules.connections() == 2; }));
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  aLink_Destroy(&id);
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

void CreateUseDestroy(int cycle) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto faults = std::make_shared<StreamFaults>();
  FakeModule module(pair[1], 0x04);
  module.closeOnRelease = true;  // lets the input thread see the end at once
  uint32_t id = aLink_Create(aStream_Create(sTestGet, sTestPut, sTestWrite, sTestDelete,
                                            new TestStreamRef{pair[0], faults}));
  ASSERT_NE(id, 0u) << "cycle " << cycle;
  module.send({0x04, 0x02, 0x00, 0x01});  // a heartbeat: both threads do work
  ASSERT_TRUE(WaitUntil([&] { return module.received().size() == 1; })) << "cycle " << cycle;
  ASSERT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkLifetime, CreateUseDestroy1000Times_LeaksNoThreadOrFd) {
  CreateUseDestroy(-1);  // lets runtimes start their own helper threads first
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 1000 && !HasFatalFailure(); ++i) CreateUseDestroy(i);
  // A joined thread can stay listed for a moment: the kernel wakes the
  // joiner before it has removed the thread's task entry. A thread that a
  // stop let go before it ever ran ends on its own, so the first cycle's may
  // still be counted before. A leak shows as more threads than before.
  WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; });
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

}  // namespace
