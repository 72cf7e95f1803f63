// Packet FIFO throughput, against a bare mutex-and-condition-variable queue
// of the same packets measured in the same run, and the cost of a long
// filtered wait among unrelated packets.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "link/aPacketFifo.h"

namespace {

// PutThenAwait puts the whole batch before the first await, so all kBatch packets sit in the FIFO
// at once.
constexpr int kBatch = 500;  // below the FIFO's capacity

// Every packet goes to address 4 with four data bytes; the last byte is the tag that IsReply
// tests.
aPacket* MakePacket(uint8_t tag) {
  const uint8_t data[4] = {3, 0x45, 0x01, tag};
  return aPacket_CreateWithData(4, 4, data);
}

// The baseline: what a queue of packet copies costs with nothing but a lock,
// a condition variable and the copies themselves.
struct BareQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<aPacket*> q;
  // The copy is made before the lock is taken and the waiters are woken after it is released, so
  // neither sits inside the critical section.
  void put(const aPacket* p) {
    aPacket* copy = aPacket_Copy(p);
    {
      std::lock_guard<std::mutex> l(m);
      q.push_back(copy);
    }
    cv.notify_all();
  }
  // Blocks with no timeout until a packet is queued; the caller destroys the packet it gets.
  aPacket* await() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !q.empty(); });
    aPacket* p = q.front();
    q.pop_front();
    return p;
  }
};

// The same source packet is put kBatch times and each copy taken out is destroyed, all on one
// thread.
void BM_Baseline_PutThenAwait(benchmark::State& state) {
  BareQueue q;
  aPacket* p = MakePacket(1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.put(p);
    for (int i = 0; i < kBatch; ++i) {
      aPacket* got = q.await();
      aPacket_Destroy(&got);
    }
  }
  aPacket_Destroy(&p);
  // Items are packets, iterations times kBatch, so the rate is per packet.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Fifo_PutThenAwait(benchmark::State& state) {
  aPacketFifoId id = aPacketFifo_Create();
  aPacket* p = MakePacket(1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) aPacketFifo_Put(id, p);
    for (int i = 0; i < kBatch; ++i) {
      aPacket* got = aPacketFifo_Await(id, 1000);
      aPacket_Destroy(&got);
    }
  }
  aPacket_Destroy(&p);
  aPacketFifo_Destroy(&id);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Baseline_ProducerConsumer(benchmark::State& state) {
  BareQueue q;
  aPacket* p = MakePacket(1);
  for (auto _ : state) {
    // A producer thread is created and joined inside each timed iteration, on both the baseline
    // and the FIFO side, so thread start-up weighs on both alike.
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) q.put(p);
    });
    for (int i = 0; i < kBatch; ++i) {
      aPacket* got = q.await();
      aPacket_Destroy(&got);
    }
    producer.join();
  }
  aPacket_Destroy(&p);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Fifo_ProducerConsumer(benchmark::State& state) {
  aPacketFifoId id = aPacketFifo_Create();
  aPacket* p = MakePacket(1);
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) aPacketFifo_Put(id, p);
    });
    for (int i = 0; i < kBatch; ++i) {
      aPacket* got = aPacketFifo_Await(id, 1000);
      aPacket_Destroy(&got);
    }
    producer.join();
  }
  aPacket_Destroy(&p);
  aPacketFifo_Destroy(&id);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Incremented from inside the filter, reset at the start of each iteration.
std::atomic<long> gFilterCalls{0};
bool IsReply(const aPacket* p, const void*) {
  gFilterCalls++;
  return p->data[3] == 0xFF;
}

// Holds the count from the last iteration, for the counter and for the line printed by main.
long gLastFilterCalls = 0;

// One waiter wants the reply (tag 0xFF) while 1000 unrelated packets arrive
// one by one ahead of it.
void BM_Fifo_AwaitFirstAmong1000(benchmark::State& state) {
  aPacket* other = MakePacket(1);
  aPacket* reply = MakePacket(0xFF);
  for (auto _ : state) {
    // A fresh FIFO for each iteration, so no packet from an earlier one is left ahead of the
    // reply.
    aPacketFifoId id = aPacketFifo_Create();
    gFilterCalls = 0;
    std::thread producer([&] {
      // 999 unrelated packets then the reply make 1000 puts; one filter call per packet gives a
      // count of 1000.
      for (int i = 0; i < 999; ++i) aPacketFifo_Put(id, other);
      aPacketFifo_Put(id, reply);
    });
    aPacket* got = aPacketFifo_AwaitFirst(id, IsReply, nullptr, 10000);
    producer.join();
    if (got == nullptr) state.SkipWithError("reply not found");
    aPacket_Destroy(&got);
    aPacketFifo_Destroy(&id);
    gLastFilterCalls = gFilterCalls.load();
  }
  aPacket_Destroy(&other);
  aPacket_Destroy(&reply);
  state.counters["filter_calls"] = static_cast<double>(gLastFilterCalls);
}

BENCHMARK(BM_Baseline_PutThenAwait);
BENCHMARK(BM_Fifo_PutThenAwait);
BENCHMARK(BM_Baseline_ProducerConsumer)->UseRealTime();
BENCHMARK(BM_Fifo_ProducerConsumer)->UseRealTime();
BENCHMARK(BM_Fifo_AwaitFirstAmong1000)->UseRealTime();

// Collects each run's time per packet so the summary can print ratios.
class Summary : public benchmark::ConsoleReporter {
 public:
  // Returns the first entry with that exact name, or 0 when it is absent, which main uses to skip
  // a ratio.
  double ns(const std::string& name) const {
    for (auto& [n, v] : times)
      if (n == name) return v;
    return 0;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime() / kBatch);
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::pair<std::string, double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double a = reporter.ns("BM_Fifo_PutThenAwait"), a0 = reporter.ns("BM_Baseline_PutThenAwait");
  // Benchmarks registered with UseRealTime report their name with a /real_time suffix, so the
  // lookup must include it.
  const double b = reporter.ns("BM_Fifo_ProducerConsumer/real_time"),
               b0 = reporter.ns("BM_Baseline_ProducerConsumer/real_time");
  std::printf("\n%-28s %12s %12s %8s\n", "per packet", "fifo ns", "bare ns", "ratio");
  // A ratio is printed only when its baseline was recorded, which also avoids a division by zero.
  if (a0 > 0) std::printf("%-28s %12.1f %12.1f %8.2f\n", "put then await", a, a0, a / a0);
  if (b0 > 0) std::printf("%-28s %12.1f %12.1f %8.2f\n", "producer/consumer", b, b0, b / b0);
  std::printf("AwaitFirst among 1000 packets: %ld filter calls (one per packet: 1000)\n",
              gLastFilterCalls);
  benchmark::Shutdown();
  return 0;
}
