/*
 * Exercises the packet FIFO API on one FIFO per test, created in SetUp and destroyed in TearDown,
 * using one-byte packets whose single data byte is a tag that tells them apart. Filters compare
 * that tag with a reference; CountingFilter also counts how often it is offered a packet, which
 * lets tests check that waiting calls offer each packet once. Threaded tests cover wake-ups on Put
 * and Destroy, timeouts, and loss-free concurrent use.
 */
#include "link/aPacketFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// A null result would make the following Put return aErrParam, so a failed build shows up as a
// failed assertion.
Packet Make(uint8_t tag) {
  const uint8_t data[1] = {tag};
  return Packet(aPacket_CreateWithData(4, 1, data));
}

// Owns one FIFO for the test and destroys it at the end.
class Fifo : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(id = aPacketFifo_Create(), 0u); }
  void TearDown() override {
    // Skips Destroy when the test already destroyed the FIFO, which zeroes id.
    if (id != 0) aPacketFifo_Destroy(&id);
  }
  void PutTags(std::initializer_list<uint8_t> tags) {
    // The packet from Make is freed right after Put, so every later Get depends on the FIFO's own
    // copy.
    for (uint8_t t : tags) ASSERT_EQ(aPacketFifo_Put(id, Make(t).get()), aErrNone);
  }
  aPacketFifoId id = 0;
};

bool TagIs(const aPacket* p, const void* ref) {
  return p->data[0] == *static_cast<const uint8_t*>(ref);
}
bool Any(const aPacket*, const void*) { return true; }

struct CountingFilter {
  std::atomic<int> calls{0};
  uint8_t want = 0;
  static bool Proc(const aPacket* p, const void* ref) {
    // The reference is the filter object itself, so const is cast away to count; the counter is
    // atomic because the filter runs on whichever thread waits.
    auto* self = static_cast<CountingFilter*>(const_cast<void*>(ref));
    self->calls++;
    return p->data[0] == self->want;
  }
};

TEST_F(Fifo, GetVariants_KeepOrderAndHandOutOwnCopies) {
  Packet mine = Make(1);
  ASSERT_EQ(aPacketFifo_Put(id, mine.get()), aErrNone);
  mine->data[0] = 99;  // the FIFO must hold its own copy
  PutTags({2, 3, 2});
  const uint8_t two = 2;
  // Takes the first 2, leaving 1, 3, 2 in order.
  Packet first2(aPacketFifo_GetFirst(id, TagIs, &two));
  ASSERT_TRUE(first2);
  EXPECT_EQ(aPacketFifo_GetLength(id), 3u);
  Packet a(aPacketFifo_Get(id));
  Packet b(aPacketFifo_Await(id, 10));
  Packet c(aPacketFifo_Get(id));
  ASSERT_TRUE(a && b && c);
  // 1, not 99, shows Put stored a copy.
  EXPECT_EQ(a->data[0], 1);
  EXPECT_EQ(b->data[0], 3);
  EXPECT_EQ(c->data[0], 2);
  EXPECT_EQ(aPacketFifo_Get(id), nullptr);
  EXPECT_EQ(aPacketFifo_GetFirst(id, TagIs, &two), nullptr);
}

TEST_F(Fifo, Overflow_1001stPutEmptiesQueue) {
  Packet p = Make(7);
  // 1000 puts fill the FIFO exactly to capacity without overflow.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(aPacketFifo_Put(id, p.get()), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
  EXPECT_EQ(aPacketFifo_Put(id, p.get()), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  // The queue works normally afterwards.
  PutTags({8});
  Packet q(aPacketFifo_Get(id));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data[0], 8);
}

TEST_F(Fifo, Drain_RemovesOnlyMatchesAndKeepsOrder) {
  PutTags({1, 2, 1, 3, 1});
  const uint8_t one = 1;
  EXPECT_EQ(aPacketFifo_DrainPackets(id, TagIs, &one), 3u);
  Packet a(aPacketFifo_Get(id)), b(aPacketFifo_Get(id));
  EXPECT_EQ(a->data[0], 2);
  EXPECT_EQ(b->data[0], 3);
  PutTags({4, 5});
  EXPECT_EQ(aPacketFifo_DrainPackets(id, Any, nullptr), 2u);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  EXPECT_EQ(aPacketFifo_DrainPackets(id, nullptr, nullptr), 0u);
}

TEST_F(Fifo, AwaitFirst_RefusingFilterCalledOncePerPacketNotPerWakeup) {
  PutTags({1, 2});
  CountingFilter f;
  // No packet carries this tag, so the wait runs to its deadline.
  f.want = 0xFF;
  std::thread producer([&] {
    for (uint8_t t = 10; t < 60; ++t) {
      aPacketFifo_Put(id, Make(t).get());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aPacketFifo_AwaitFirst(id, CountingFilter::Proc, &f, 150), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  producer.join();
  // Two initial packets plus tags 10 through 59 make 52, each offered exactly once however many
  // puts woke the waiter.
  EXPECT_EQ(f.calls.load(), 52);
  // Refused packets stay queued.
  EXPECT_EQ(aPacketFifo_GetLength(id), 52u);
}

TEST_F(Fifo, AwaitFirst_ReturnsMatchArrivingLaterAndLeavesOthers) {
  PutTags({1});
  CountingFilter f;
  f.want = 9;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aPacketFifo_Put(id, Make(5).get());
    aPacketFifo_Put(id, Make(9).get());
  });
  Packet got(aPacketFifo_AwaitFirst(id, CountingFilter::Proc, &f, 5000));
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data[0], 9);
  // Tags 1, 5 and 9 are offered once each, whether 5 and 9 arrive in one wake-up or two; 1 and 5
  // remain queued.
  EXPECT_EQ(f.calls.load(), 3);
  EXPECT_EQ(aPacketFifo_GetLength(id), 2u);
}

TEST_F(Fifo, AwaitFirst_AfterRemovalsStillOffersEveryNewPacket) {
  // Packets taken by another reader shift the window; a later waiter must
  // still see each packet that is queued when it starts.
  PutTags({1, 2, 3});
  Packet gone(aPacketFifo_Get(id));
  CountingFilter f;
  f.want = 3;
  Packet got(aPacketFifo_AwaitFirst(id, CountingFilter::Proc, &f, 100));
  ASSERT_TRUE(got);
  // The removed packet raises windowStart to tag 2's sequence, so the fresh mark starts just below
  // it: tags 2 and 3 are offered.
  EXPECT_EQ(f.calls.load(), 2);
}

TEST_F(Fifo, AwaitFirstAfter_SlicedWaitOffersEachPacketOnce) {
  PutTags({1, 2, 3});
  CountingFilter f;
  f.want = 0xFF;
  int64_t mark = aPACKETFIFO_UNEXAMINED;
  for (int slice = 0; slice < 3; ++slice)
    EXPECT_EQ(aPacketFifo_AwaitFirstAfter(id, CountingFilter::Proc, &f, 5, &mark), nullptr);
  EXPECT_EQ(f.calls.load(), 3);
  PutTags({4});
  Packet gone(aPacketFifo_Get(id));  // removals ahead of the mark change nothing
  EXPECT_EQ(aPacketFifo_AwaitFirstAfter(id, CountingFilter::Proc, &f, 5, &mark), nullptr);
  // Only tag 4 is offered, because the mark still stands above the earlier three.
  EXPECT_EQ(f.calls.load(), 4);
}

TEST_F(Fifo, Destroy_WakesEveryWaiterPromptly) {
  std::atomic<int> returnedNull{0};
  std::vector<std::thread> waiters;
  const uint8_t never = 0xEE;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] {
      // Odd i waits for any packet, even i for a tag that never arrives.
      aPacket* p = (i % 2) ? aPacketFifo_Await(id, 60000)
                           : aPacketFifo_AwaitFirst(id, TagIs, &never, 60000);
      if (p == nullptr) returnedNull++;
      aPacket_Destroy(&p);
    });
  PutTags({1});  // unrelated packet: the filtered waiters keep waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  for (auto& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Completion within seconds, against 60-second timeouts, shows Destroy woke the waiters rather
  // than letting them time out.
  EXPECT_GE(returnedNull.load(), 3);  // one plain waiter may have taken the packet
}

TEST(FifoRegistry, UnknownIdentifiers_FailCleanly) {
  aPacketFifoId id = aPacketFifo_Create();
  ASSERT_NE(id, 0u);
  const aPacketFifoId old = id;
  ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  EXPECT_EQ(id, 0u);
  Packet p = Make(1);
  // Checks both a destroyed identifier and 0, which is never handed out.
  for (aPacketFifoId bad : {old, aPacketFifoId{0}}) {
    EXPECT_EQ(aPacketFifo_Put(bad, p.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(bad), nullptr);
    EXPECT_EQ(aPacketFifo_Await(bad, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(bad, Any, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(bad, Any, nullptr, 10), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(bad, Any, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(bad), 0u);
  }
  aPacketFifoId again = old;
  EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
  aPacketFifoId other = aPacketFifo_Create();
  EXPECT_NE(other, old);  // identifiers are never reused
  aPacketFifo_Destroy(&other);
}

TEST_F(Fifo, InvalidPacket_RefusedByPut) {
  aPacket forged{};
  // A zero-initialised packet fails validation, so the copy failure is reported as aErrParam
  // rather than aErrResource.
  EXPECT_EQ(aPacketFifo_Put(id, &forged), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(id, nullptr), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

TEST_F(Fifo, Await_TimesOutOnEmptyQueue) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aPacketFifo_Await(id, 30), nullptr);
  // The wait uses steady_clock, so elapsed time on the same clock is at least the timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(Fifo, ConcurrentProducersAndConsumers_LoseNothing) {
  constexpr int kPerProducer = 300;  // stays below the capacity even if consumers stall
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) aPacketFifo_Put(id, Make(1).get());
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      // The 20 ms timeout lets consumers recheck the total after producers finish, instead of
      // blocking forever on an empty queue.
      while (taken.load() < 2 * kPerProducer) {
        aPacket* p = aPacketFifo_Await(id, 20);
        if (p != nullptr) taken++;
        aPacket_Destroy(&p);
      }
    });
  for (auto& t : threads) t.join();
  // 600 puts stay below the 1000 capacity, so nothing is discarded and every packet must reach a
  // consumer.
  EXPECT_EQ(taken.load(), 2 * kPerProducer);
}

}  // namespace
