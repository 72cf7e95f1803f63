// Link stream samples, against the modsim program over TCP on 127.0.0.1.
//
// 1. The input thread's own work per packet: for a stream sample the filter
//    (exact and wildcard lookups, cache update, queue push and, when the
//    worker sleeps, its wake-up), against an ordinary reply, which passes the
//    same filter and is put on the input FIFO (baseline). Both are measured
//    on this thread with the stream worker and a FIFO reader running.
// 2. Samples per second from the simulated module to a callback with nothing
//    lost (a gap in the module's per-source count, or a dropped callback run,
//    is a loss), at rising rates.
// 3. Latency from the module's send (the sample's timestamp, microseconds of
//    the steady clock, the same in both processes) to the callback.
// 4. Processor share of this process with one subscribed but quiet stream,
//    against the same link without subscription.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "link/aLink.h"
#include "link/aLinkStream.h"
#include "link/aPacketFifo.h"
#include "objects/Link.h"
#include "objects/Module.h"
#include "testing/stop_process.h"

namespace {

using benchcommon::Percentile;

using Clock = std::chrono::steady_clock;
using namespace Lumivard::Quorvanta;

constexpr uint8_t kAddress = 6;
constexpr uint8_t kSys = 3, kUptime = 22;

struct Simulator {
  pid_t pid = -1;
  uint16_t port = 0;

  bool start(uint32_t rate) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string path = std::string(QV_BIN_DIR) + "/modsim";
      const std::string r = std::to_string(rate);
      execl(path.c_str(), "modsim", "--tcp", "0", "--address", "6", "--heartbeat-ms", "1000", "--stream-rate",
            r.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
      unsigned p = 0;
      if (std::sscanf(line, "listening tcp 127.0.0.1:%u", &p) == 1) port = uint16_t(p);
    }
    std::fclose(f);
    return port != 0;
  }
  ~Simulator() {
    if (pid > 0) qvtest::StopProcess(pid);
  }
};

linkSpec Spec(uint16_t port) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = TCPIP;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = port;
  return spec;
}

uint64_t NowUs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Simulator* gQuiet = nullptr;  // rate 0: subscriptions acknowledged, no samples

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

uint8_t Nothing(const aPacket*, void*) { return 0; }

// 1. Per packet on the input thread's path, both kinds measured here.
struct FilterRig {
  uint32_t link = 0;
  aLinkStreams streams;
  PacketPtr sample, reply;
  bool ready = false;

  FilterRig() {
    link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), gQuiet->port);
    // One any-option subscription (the exact cache entry follows from the
    // first sample) and a second key, so the wildcard lookups have company.
    ready = link != 0 &&
            streams.subscribe(link, kAddress, kSys, 255, 0, true, Nothing, nullptr) == aErrNone &&
            streams.subscribe(link, kAddress, kSys, 27, 0, true, Nothing, nullptr) == aErrNone;
    const uint8_t s[17] = {kSys, kUptime, 0x40, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
    const uint8_t r[7] = {kSys, kUptime, 0x00, 0, 0, 0, 9};
    sample.reset(aPacket_CreateWithData(kAddress, sizeof s, s));
    reply.reset(aPacket_CreateWithData(kAddress, sizeof r, r));
  }
  ~FilterRig() {
    streams.detach();
    aLink_Destroy(&link);
  }
};

FilterRig* gRig = nullptr;

// Packets per timed batch: fewer than the queue holds, so that nothing is
// dropped; between batches (untimed) the consumers catch up.
constexpr int kBatch = 200;

void BM_ReaderStreamSample(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(aLinkStreams::filter(gRig->sample.get(), &gRig->streams));
    state.PauseTiming();
    while (gRig->streams.pendingRuns() > 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.counters["dropped"] = double(gRig->streams.dropped());
}

void BM_ReaderReplyPacket(benchmark::State& state) {
  aPacketFifoId fifo = aPacketFifo_Create();
  std::atomic<bool> stop{false};
  std::thread reader([&] {  // a caller waiting for replies drains the FIFO
    while (!stop) {
      aPacket* p = aPacketFifo_Await(fifo, 10);
      if (p != nullptr) aPacket_Destroy(&p);
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!aLinkStreams::filter(gRig->reply.get(), &gRig->streams)) aPacketFifo_Put(fifo, gRig->reply.get());
    state.PauseTiming();
    while (aPacketFifo_GetLength(fifo) > 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  stop = true;
  reader.join();
  aPacketFifo_Destroy(&fifo);
}

BENCHMARK(BM_ReaderReplyPacket)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ReaderStreamSample)->Iterations(2000)->UseRealTime();

// 2 and 3: a subscription to one source; values count up by one per sample.
struct Receiver {
  std::mutex mutex;
  uint64_t received = 0, gaps = 0;
  int64_t last = -1;
  std::vector<double> latencyUs;

  static uint8_t Callback(const aPacket* packet, void* reference) {
    auto* r = static_cast<Receiver*>(reference);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, nullptr) != aErrNone) return 0;
    const uint64_t now = NowUs();
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->received;
    if (r->last >= 0 && int64_t(value) != r->last + 1) r->gaps += uint64_t(int64_t(value) - r->last - 1);
    r->last = value;
    r->latencyUs.push_back(double(now - timestamp));
    return 0;
  }
};

struct RateResult {
  uint32_t rate = 0;
  double perSecond = 0;
  uint64_t lost = 0;
  double medianUs = 0, p99Us = 0;
};

RateResult RunAtRate(uint32_t rate, int seconds) {
  RateResult result;
  result.rate = rate;
  Simulator sim;
  if (!sim.start(rate)) return result;
  Module module(kAddress, true, 0);
  if (module.connectFromSpec(Spec(sim.port)) != aErrNone) return result;
  Receiver r;
  Link& link = *module.getLink();
  if (link.registerStreamCallback(kAddress, kSys, kUptime, 0, true, Receiver::Callback, &r) != aErrNone)
    return result;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
  uint64_t start;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    start = r.received;
    r.gaps = 0;
    r.latencyUs.clear();
  }
  const uint64_t dropped0 = link.droppedStreamCallbacks();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    result.perSecond = double(r.received - start) / wall;
    result.lost = r.gaps + (link.droppedStreamCallbacks() - dropped0);
    result.medianUs = Percentile(r.latencyUs, 0.5);
    result.p99Us = Percentile(r.latencyUs, 0.99);
  }
  link.registerStreamCallback(kAddress, kSys, kUptime, 0, false, nullptr, nullptr);
  return result;
}

// 4. Percent of one core this process uses over `seconds`.
double QuietCpuPercent(bool subscribed, int seconds) {
  Module module(kAddress, true, 0);
  if (module.connectFromSpec(Spec(gQuiet->port)) != aErrNone) return -1;
  if (subscribed &&
      module.getLink()->registerStreamCallback(kAddress, kSys, kUptime, 0, true, Nothing, nullptr) != aErrNone)
    return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (CpuSeconds() - c0) / wall;
}

double MeanNs(const std::vector<benchmark::BenchmarkReporter::Run>& runs, const std::string& name) {
  for (const auto& r : runs)
    if (r.benchmark_name().find(name) != std::string::npos) return r.GetAdjustedRealTime();
  return 0;
}

struct Collect : benchmark::ConsoleReporter {
  std::vector<Run> runs;
  void ReportRuns(const std::vector<Run>& report) override {
    runs.insert(runs.end(), report.begin(), report.end());
    ConsoleReporter::ReportRuns(report);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Simulator quiet;
  if (!quiet.start(0)) {
    std::fprintf(stderr, "link_stream_bench: the simulator did not start\n");
    return 1;
  }
  gQuiet = &quiet;
  Collect collect;
  {
    FilterRig rig;
    if (!rig.ready) {
      std::fprintf(stderr, "link_stream_bench: the subscription failed\n");
      return 1;
    }
    gRig = &rig;
    benchmark::RunSpecifiedBenchmarks(&collect);
    gRig = nullptr;
  }
  const double streamNs = MeanNs(collect.runs, "StreamSample") / kBatch;
  const double replyNs = MeanNs(collect.runs, "ReplyPacket") / kBatch;

  std::vector<RateResult> rates;
  for (uint32_t rate : {1000u, 20000u, 40000u, 80000u}) rates.push_back(RunAtRate(rate, 3));
  const double idle = QuietCpuPercent(false, 10);
  const double quietStream = QuietCpuPercent(true, 10);

  std::printf("\n%-44s %12s %12s %8s %8s\n", "measure", "streams", "baseline", "ratio", "goal");
  std::printf("%-44s %10.0fns %10.0fns %8.2f %8s\n", "input thread per packet (sample vs reply)", streamNs, replyNs,
              replyNs > 0 ? streamNs / replyNs : 0, "<=2");
  for (const RateResult& r : rates) {
    char what[64];
    std::snprintf(what, sizeof what, "module rate %u/s: received/s, lost", unsigned(r.rate));
    std::printf("%-44s %12.0f %12s %8s %8s\n", what, r.perSecond, std::to_string(r.lost).c_str(), "-",
                r.rate == 20000 ? ">=20000" : "");
    std::snprintf(what, sizeof what, "  latency median / p99");
    std::printf("%-44s %10.0fus %10.0fus %8s %8s\n", what, r.medianUs, r.p99Us, "-", "");
  }
  std::printf("%-44s %11.3f%% %11.3f%% %8s %8s\n", "CPU, subscribed quiet link vs idle link, 10 s", quietStream,
              idle, "-", "<0.5%");
  benchmark::Shutdown();
  return 0;
}
