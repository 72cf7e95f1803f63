// Stream subscriptions through Link and the entities, against the simulated
// module over TCP: the value cache, callbacks on the worker thread, the full
// queue, and the stop order when unsubscribing or destroying a Link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/aLink.h"
#include "objects/Link.h"
#include "objects/SystemClass.h"
#include "server/aServer.h"
#include "sim/modsim/StreamEntity.h"
#include "testing/netns.h"
#include "testing/objects_sim.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;
using qvsim::StreamEntity;

constexpr uint8_t kSys = 3;
// Both are options of command 3; the comments give each value's width, which selects the sample
// type Send uses.
constexpr uint8_t kUptime = 22;       // 32-bit source
constexpr uint8_t kTemperature = 27;  // 16-bit source

// Counts callback runs, remembers their threads and packets, and can hold
// the worker inside a callback.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> packets;
  std::set<std::thread::id> threads;
  bool hold = false;
  bool held = false;

  // Records under the mutex, then waits until hold is false; the wait releases the mutex, so the
  // test thread can watch held and call Release while the worker is stuck here.
  static uint8_t Callback(const aPacket* packet, void* reference) {
    auto* r = static_cast<Recorder*>(reference);
    std::unique_lock<std::mutex> lock(r->mutex);
    r->packets.emplace_back(packet->data, packet->data + packet->dataSize);
    r->threads.insert(std::this_thread::get_id());
    r->held = r->hold;
    r->changed.notify_all();
    r->changed.wait(lock, [&] { return !r->hold; });
    r->held = false;
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  // True once at least n callback runs are recorded, false after limit.
  bool Await(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return packets.size() >= n; });
  }
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 3000ms, [&] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

// Counts this process's threads as the entries of /proc/self/task other than "." and "..", so it
// works only on Linux.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Polls every 2 ms for up to 2 s until the thread count equals n.
bool AwaitThreadCount(size_t n) {
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (ThreadCount() != n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return ThreadCount() == n;
}

class LinkStreamTest : public SimModuleTest {
 protected:
  void SetUp() override { Start(); }
  void Streams(uint32_t rate) {
    // The old entity is destroyed before the new one is made on the same simulator. The tests that
    // pass 0 send every sample themselves through Send; with the nonzero rates below, samples
    // arrive without it.
    streams.reset();
    streams = std::make_unique<StreamEntity>(*sim, rate);
  }
  void TearDown() override {
    module.reset();
    server.reset();
    streams.reset();
    SimModuleTest::TearDown();
  }
  Link& link() { return *module->getLink(); }
  // A sample of command 3, index 0 from the module.
  void Send(uint8_t option, uint8_t type, uint32_t value, int lengthChange = 0) {
    qvsim::Packet p = StreamEntity::sample(kSimAddress, {kSys, option, 0, type, 0}, 1234, value);
    // Drops one byte near the end, turning the 17-byte sample into 16 bytes, as the length checks
    // in the cache test show.
    if (lengthChange < 0) p.data.erase(p.data.end() - 2);
    sim->send(p);
  }
  size_t GetRequests(uint8_t option) {
    size_t n = 0;
    // Counts get requests for the option that the simulator received on command 3: byte 1 is the
    // option with the 0x40 get bit.
    for (const Bytes& b : Received(kSys)) n += b.size() >= 2 && b[1] == (option | 0x40);
    return n;
  }

  std::unique_ptr<StreamEntity> streams;
};

TEST_F(LinkStreamTest, SubscriptionIsAcknowledgedAndRolledBackWithoutReply) {
  Streams(0);
  uint8_t state = 9;
  ASSERT_EQ(link().isLinkStreaming(kSimAddress, &state), aErrNone);
  EXPECT_EQ(state, 0);
  ASSERT_EQ(link().enableStream(kSimAddress, kSys, kUptime, 0, true), aErrNone);
  EXPECT_EQ(streams->subscriptions(), std::vector<uint32_t>({0x06031600u}));
  ASSERT_EQ(link().isLinkStreaming(kSimAddress, &state), aErrNone);
  EXPECT_EQ(state, 1);
  // The one subscription is the only key in the table.
  EXPECT_EQ(link().filterActiveStreamKeys(kSimAddress, 255, 255, 255, 255).size(), 1u);

  // No reply: the error is returned and the table holds nothing of the key.
  qvsim::Faults drop;
  // With replies dropped, the subscription times out and must leave no key behind, while the
  // earlier key survives.
  drop.drop_replies = 1;
  sim->set_faults(drop);
  EXPECT_EQ(link().registerStreamCallback(kSimAddress, kSys, kTemperature, 0, true, nullptr, nullptr), aErrTimeout);
  EXPECT_EQ(link().filterActiveStreamKeys(kSimAddress, kSys, kTemperature, 0, 255).size(), 0u);
  EXPECT_EQ(link().filterActiveStreamKeys(kSimAddress, kSys, kUptime, 0, 255).size(), 1u);

  // Module address 7 is odd and 255 is reserved for any, so both are refused before anything is
  // sent.
  EXPECT_EQ(link().registerStreamCallback(7, kSys, kUptime, 0, true, nullptr, nullptr), aErrParam);
  EXPECT_EQ(link().registerStreamCallback(255, kSys, kUptime, 0, true, nullptr, nullptr), aErrParam);
}

TEST_F(LinkStreamTest, OnlySamplesOfExactLengthReachTheCache) {
  Streams(0);
  Recorder r;
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, true, Recorder::Callback, &r), aErrNone);
  uint32_t value = 0;
  struct Step {
    int lengthChange;
    uint32_t sent;
    aErr cache;
    uint32_t cached;
  };
  // 16 data bytes: callbacks run, the cache stays as it was.
  const Step steps[] = {{-1, 11, aErrNotFound, 0},
                        {0, 22, aErrNone, 22},
                        {-1, 33, aErrStreamStale, 22},
                        {0, 44, aErrNone, 44}};
  size_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sent);
    Send(kUptime, 3, s.sent, s.lengthChange);
    ASSERT_TRUE(r.Await(++n));
    // Reset so that aErrNotFound shows it writes no value while aErrStreamStale still writes the
    // cached one.
    value = 0;
    EXPECT_EQ(link().getStreamValue(kSimAddress, kSys, kUptime, 0, 0, &value), s.cache);
    EXPECT_EQ(value, s.cached);
  }
  EXPECT_EQ(r.packets[0].size(), 16u);
  EXPECT_EQ(r.packets[1].size(), 17u);
}

TEST_F(LinkStreamTest, AnyOptionSubscriptionFillsTheCacheThatGetsAnswerFrom) {
  Streams(0);
  SystemClass system;
  system.init(module.get(), 0);
  Recorder r;
  // Option 255 subscribes every option of the system class, so samples of both 32-bit and 16-bit
  // options reach one callback.
  ASSERT_EQ(system.registerOptionCallback(255, true, Recorder::Callback, &r), aErrNone);
  Send(kUptime, 3, 0xCAFE0001);
  Send(kTemperature, 2, 0x1234);
  ASSERT_TRUE(r.Await(2));
  EXPECT_EQ(r.packets[0][1], kUptime);
  EXPECT_EQ(r.packets[1][1], kTemperature);

  uint32_t uptime = 0;
  // The first get takes the fresh cached value and the second gets it again as stale; neither
  // sends a request to the module.
  EXPECT_EQ(system.getUEI32(kUptime, &uptime), aErrNone);
  EXPECT_EQ(uptime, 0xCAFE0001u);
  EXPECT_EQ(system.getUEI32(kUptime, &uptime), aErrStreamStale);
  EXPECT_EQ(uptime, 0xCAFE0001u);
  EXPECT_EQ(GetRequests(kUptime), 0u) << "answered from the cache";

  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  ASSERT_EQ(system.getStreamStatus(entries, 4, &count), aErrNone);
  ASSERT_EQ(count, 2u);  // the exact entries, not the subscription
  EXPECT_EQ(entries[0].key, Link::createStreamKey(kSimAddress, kSys, kUptime, 0, 0));
  EXPECT_EQ(entries[0].value, 0xCAFE0001u);
  EXPECT_EQ(entries[1].value, 0x1234u);
  // Two matching entries do not fit into a capacity of 1.
  EXPECT_EQ(system.getStreamStatus(entries, 1, &count), aErrSize);

  // Unsubscribing the option removes the cache entries it made; gets go to
  // the module again.
  ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
  EXPECT_TRUE(link().filterActiveStreamKeys(kSimAddress, 255, 255, 255, 255).empty());
  EXPECT_EQ(system.getUEI32(kUptime, &uptime), aErrNone);
  // With the cache emptied, the get reaches the module, and exactly one request is counted.
  EXPECT_EQ(GetRequests(kUptime), 1u);
}

TEST_F(LinkStreamTest, WildcardSubscriptionsRunInTheirFixedOrder) {
  Streams(0);
  struct Order {
    std::mutex mutex;
    std::string ids;
  } order;
  struct Tag {
    Order* order;
    char id;
  };
  const auto note = [](const aPacket*, void* reference) -> uint8_t {
    auto* t = static_cast<Tag*>(reference);
    std::lock_guard<std::mutex> lock(t->order->mutex);
    t->order->ids += t->id;
    return 0;
  };
  // Each tag appends its letter, so the string shows the order in which the wildcard callbacks ran
  // for each sample.
  Tag anyCommand{&order, 'C'}, anyOption{&order, 'O'}, anyIndex{&order, 'I'};
  // Registered in another order than they run: index, option, command.
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, 255, kUptime, 0, true, note, &anyCommand), aErrNone);
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, 255, 0, true, note, &anyOption), aErrNone);
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 255, true, note, &anyIndex), aErrNone);
  Send(kUptime, 3, 1);
  Send(kUptime, 3, 2);
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(order.mutex);
      // Stops after six runs (two samples times three subscriptions) or after 3 s, reading the
      // string only under its lock.
      if (order.ids.size() >= 6 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard<std::mutex> lock(order.mutex);
  // Per sample, any-index runs first, then any-option, then any-command, whatever the registration
  // order was.
  EXPECT_EQ(order.ids, "IOCIOC");
}

TEST_F(LinkStreamTest, CallbacksRunOffTheReaderThreadAndAFullQueueDropsTheRest) {
  Streams(0);
  SystemClass system;
  system.init(module.get(), 0);
  Recorder r;
  r.hold = true;
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, true, Recorder::Callback, &r), aErrNone);
  Send(kUptime, 3, 0);
  // The worker now blocks inside the callback for value 0, so that sample has left the queue.
  ASSERT_TRUE(r.AwaitHeld());
  // The worker is stuck in a callback; the link still answers requests.
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x12);

  // 499 runs fill the queue, the 500th is dropped.
  for (uint32_t i = 1; i <= 500; ++i) Send(kUptime, 3, i);
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (link().droppedStreamCallbacks() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // Value 0 is being run and values 1 to 499 are queued, so exactly the sample of value 500 is
  // dropped.
  EXPECT_EQ(link().droppedStreamCallbacks(), 1u);
  r.Release();
  ASSERT_TRUE(r.Await(500));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.Count(), 500u);
  // Byte 15 holds the value's low byte; run i must carry value i, so the queue kept its order and
  // lost only the last sample.
  for (size_t i = 0; i < 500; ++i) ASSERT_EQ(r.packets[i][15], uint8_t(i)) << i;
  // Every run happened on one thread, and that thread is not the test thread.
  EXPECT_EQ(r.threads.size(), 1u);
  EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(LinkStreamTest, NoCallbackRunsAfterUnsubscribingAndTheLastStopsTheWorker) {
  // With a nonzero rate, samples of both options arrive continuously without Send.
  Streams(4000);
  Recorder uptime, temperature;
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, true, Recorder::Callback, &uptime), aErrNone);
  // Counted once the link reads through its own thread (a stream filter
  // needs it) and the worker runs.
  const size_t withWorker = ThreadCount();
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kTemperature, 0, true, Recorder::Callback, &temperature),
            aErrNone);
  EXPECT_EQ(ThreadCount(), withWorker) << "one worker for both";
  ASSERT_TRUE(uptime.Await(20));
  ASSERT_TRUE(temperature.Await(20));

  // Once the unsubscribe returns, the uptime count must stay frozen while the temperature
  // callbacks keep running.
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, false, nullptr, nullptr), aErrNone);
  const size_t stopped = uptime.Count();
  const size_t going = temperature.Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(uptime.Count(), stopped);
  EXPECT_GT(temperature.Count(), going) << "the other key still streams";

  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kTemperature, 0, false, nullptr, nullptr), aErrNone);
  const size_t last = temperature.Count();
  // Removing the last subscription ends the worker, so there is one thread fewer than while it
  // ran.
  EXPECT_TRUE(AwaitThreadCount(withWorker - 1)) << "the worker ended";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(temperature.Count(), last);
}

TEST_F(LinkStreamTest, ASecondUserOfASharedLinkCannotTakeItsFilter) {
  Streams(0);
  ASSERT_EQ(link().enableStream(kSimAddress, kSys, kUptime, 0, true), aErrNone);
  // A second Module connecting to the same server shares the first one's link handle, as the next
  // assertion checks.
  Module other(kSimAddress, true, 0);
  ASSERT_EQ(other.connectFromSpec(TcpSpec(server->port())), aErrNone);
  ASSERT_EQ(other.getLink()->getLinkHandle(), link().getLinkHandle()) << "the link is shared";
  // The first Link already filters the shared link's packets, so this subscription is refused and
  // leaves no key in the second Link's table.
  EXPECT_EQ(other.getLink()->enableStream(kSimAddress, kSys, kTemperature, 0, true), aErrBusy);
  EXPECT_TRUE(other.getLink()->filterActiveStreamKeys(kSimAddress, 255, 255, 255, 255).empty());
  // The first subscription still works.
  Send(kUptime, 3, 5);
  uint32_t value = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  // Polls for up to 2 s until the cached value is fresh.
  while (link().getStreamValue(kSimAddress, kSys, kUptime, 0, 0, &value) != aErrNone &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(value, 5u);
}

// Run under ASan and TSan: the Link goes while samples pour in and its
// callbacks run.
TEST_F(LinkStreamTest, DestroyingALinkWhileSamplesFloodInIsClean) {
  Streams(50000);
  // Each round below builds and destroys its own Module instead of using the fixture's.
  module.reset();
  for (int round = 0; round < 5; ++round) {
    std::atomic<uint32_t> runs{0};
    auto m = std::make_unique<Module>(kSimAddress, true, 0);
    ASSERT_EQ(m->connectFromSpec(TcpSpec(server->port())), aErrNone);
    const auto count = [](const aPacket*, void* reference) -> uint8_t {
      static_cast<std::atomic<uint32_t>*>(reference)->fetch_add(1);
      return 0;
    };
    // Every command, option and index of the module goes to the callback, so it runs at the full
    // sample rate.
    ASSERT_EQ(m->getLink()->registerStreamCallback(kSimAddress, 255, 255, 255, true, count, &runs), aErrNone);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (runs.load() < 100 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GE(runs.load(), 100u);
    // Destroyed while samples keep arriving; runs lives in this loop body, so a callback running
    // after destruction would touch a dead counter, which ASan reports.
    m.reset();
    const uint32_t after = runs.load();
    std::this_thread::sleep_for(5ms);
    // No run may be counted after destruction has returned.
    EXPECT_EQ(runs.load(), after);
  }
}

// Destroy procedure handed to aLink_AttachServer; it adapts the untyped pointer to
// aServer_Destroy's pointer-to-pointer form.
void DestroyServer(void* server) {
  auto* s = static_cast<aServer*>(server);
  aServer_Destroy(&s);
}

// The module reached through a link server: the fixture's direct connection
// is replaced by a server on a link of its own and a Module that is that
// server's client. A server joins the loopback probe's multicast group, hence
// the private network.
class NetnsLinkStreamTest : public LinkStreamTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    LinkStreamTest::SetUp();
    // The fixture's direct Module is dropped; the simulator's server stays and is reached through
    // the served link below.
    module.reset();
    served = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), server->port());
    ASSERT_NE(served, 0u);
    aServer* s = aServer_Create(served, 0, true);
    ASSERT_NE(s, nullptr);
    // The served link is handed the server together with DestroyServer; TearDown destroys only the
    // link and never calls aServer_Destroy itself.
    ASSERT_EQ(aLink_AttachServer(served, s, DestroyServer), aErrNone);
    ASSERT_EQ(aServer_SetSerialNumber(s, kSimSerial), aErrNone);
    ASSERT_EQ(aServer_Start(s), aErrNone);
    uint16_t port = 0;
    // The port is read back after the server starts; no port is configured before it.
    ASSERT_EQ(aServer_GetPort(s, &port), aErrNone);
    module = std::make_unique<Module>(uint8_t(2), true, uint8_t(0));
    linkSpec spec = TcpSpec(port);
    spec.type = NIMBEX;
    // The client connects as a Nimbex link to the server's port.
    ASSERT_EQ(module->connectFromSpec(spec), aErrNone);
  }
  void TearDown() override {
    module.reset();
    // The client Module goes first, then the served link, then the base fixture's server and
    // simulator.
    if (served != 0) aLink_Destroy(&served);
    LinkStreamTest::TearDown();
  }
  uint32_t served = 0;
};

TEST_F(NetnsLinkStreamTest, SamplesOfAServedModuleReachTheClientsCallbackAndCache) {
  Streams(0);
  Recorder r;
  ASSERT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, true, Recorder::Callback, &r), aErrNone);
  for (uint32_t v = 1; v <= 3; ++v) Send(kUptime, 3, v);
  // The server sends a batch on at the module's next heartbeat.
  sim->send(qvsim::Packet{kSimAddress, {0x00, 0x01}});
  ASSERT_TRUE(r.Await(3));
  uint32_t value = 0;
  // The cache holds the last of the three samples.
  EXPECT_EQ(link().getStreamValue(kSimAddress, kSys, kUptime, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(link().registerStreamCallback(kSimAddress, kSys, kUptime, 0, false, nullptr, nullptr), aErrNone);
}

}  // namespace
