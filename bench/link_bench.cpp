// Link round trip against the module simulator over TCP on 127.0.0.1,
// against a plain socket ping-pong of the same bytes with the same simulator
// in the same run; a thousand links made, asked once and destroyed, against
// a thousand plain connections that connect, ask once and close; and the
// processor time a running link costs while idle, over TCP and over a
// pseudo-terminal.
//
// The simulator runs as its own process (the modsim program next to this
// one), so this process's processor time is the link's alone. The cycles
// run in alternating turns of a hundred plain and a hundred link cycles, and
// are also shown one by one (median and 99th percentile).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "link/aLink.h"
#include "testing/process.h"

namespace {

using benchcommon::Median;
using benchcommon::ModelQueryRoundTrips;
using benchcommon::Percentile;

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 0x06;
const uint8_t kRequest[5] = {kAddress, 3, 0x03, 0x48, 0x20};  // model query
constexpr size_t kReplyBytes = 6;

struct Simulator {
  std::unique_ptr<qvtest::Process> process;
  uint16_t port = 0;
  std::string pty;

  bool start() {
    process = std::make_unique<qvtest::Process>(
        std::vector<std::string>{qvtest::program("modsim"), "--tcp", "0", "--pty", "--address", "6"});
    while (port == 0 || pty.empty()) {
      const std::string line = process->read_line(5000);
      if (line.empty()) break;
      unsigned p = 0;
      char path[400];
      if (std::sscanf(line.c_str(), "listening tcp 127.0.0.1:%u", &p) == 1) port = static_cast<uint16_t>(p);
      if (std::sscanf(line.c_str(), "listening pty %399s", path) == 1) pty = path;
    }
    return port != 0 && !pty.empty();
  }
};

Simulator* gSim = nullptr;

struct Results {
  double plainMedianUs = 0;
  double linkMedianUs = 0;
  double bufferedMedianUs = 0;
  double plainCycleMs = 0;  // per connect, request, close
  double linkCycleMs = 0;   // per link create, request, destroy
  double plainCycleP50Us = 0, plainCycleP99Us = 0;  // single cycles
  double linkCycleP50Us = 0, linkCycleP99Us = 0;
} gResults;

int ConnectToSimulator() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(gSim->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket stream that fetches whatever has arrived in one receive and hands
// it out byte by byte, as the USB stream does with its bulk reads. It shows
// what the link engine itself costs once the per-byte system calls of the
// socket stream are out of the way.
struct BufferedSocket {
  int fd;
  uint8_t buf[1024];
  size_t next = 0, have = 0;
};

aErr sBufferedGet(uint8_t* byte, void* ref) {
  auto* s = static_cast<BufferedSocket*>(ref);
  if (s->next == s->have) {
    pollfd p{s->fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return aErrNotReady;
    const ssize_t n = recv(s->fd, s->buf, sizeof s->buf, MSG_DONTWAIT);
    if (n <= 0) return n == 0 ? aErrIO : aErrNotReady;
    s->next = 0;
    s->have = static_cast<size_t>(n);
  }
  *byte = s->buf[s->next++];
  return aErrNone;
}

aErr sBufferedWrite(const uint8_t* data, size_t length, void* ref) {
  auto* s = static_cast<BufferedSocket*>(ref);
  return send(s->fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? aErrNone : aErrWrite;
}

aErr sBufferedPut(const uint8_t* byte, void* ref) { return sBufferedWrite(byte, 1, ref); }

aErr sBufferedDelete(void* ref) {
  auto* s = static_cast<BufferedSocket*>(ref);
  close(s->fd);
  delete s;
  return aErrNone;
}

bool ReadAll(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void BM_PlainSocketRoundTrip(benchmark::State& state) {
  const int fd = ConnectToSimulator();
  if (fd < 0) {
    state.SkipWithError("cannot reach the simulator");
    return;
  }
  std::vector<double> samples;
  uint8_t reply[kReplyBytes];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL);
    if (!ReadAll(fd, reply, sizeof reply)) {
      state.SkipWithError("simulator closed the connection");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  gResults.plainMedianUs = Median(samples);
  state.counters["median_us"] = gResults.plainMedianUs;
}

bool IsModelReply(const aPacket* p, const void*) {
  return p->address == kAddress && p->dataSize == 4 && p->data[0] == 0x03;
}

void LinkRoundTrips(benchmark::State& state, uint32_t id, double* median) {
  if (id == 0 || aLink_Sync(id) != aErrNone) {
    state.SkipWithError("link not synchronised");
    aLink_Destroy(&id);
    return;
  }
  *median = ModelQueryRoundTrips(state, id, kAddress);
}

void BM_LinkRoundTrip(benchmark::State& state) {
  LinkRoundTrips(state, aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), gSim->port), &gResults.linkMedianUs);
}

void BM_LinkRoundTripBufferedSocket(benchmark::State& state) {
  const int fd = ConnectToSimulator();
  uint32_t id = 0;
  if (fd >= 0)
    id = aLink_Create(aStream_Create(sBufferedGet, sBufferedPut, sBufferedWrite, sBufferedDelete,
                                     new BufferedSocket{fd, {}, 0, 0}));
  LinkRoundTrips(state, id, &gResults.bufferedMedianUs);
}

constexpr int kCycles = 1000;

// Times one cycle into `into` when it goes out of scope.
struct CycleTimer {
  std::vector<double>& into;
  Clock::time_point t0 = Clock::now();
  ~CycleTimer() { into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()); }
};

// One plain cycle: connect, the request, its reply, close.
bool PlainCycle() {
  uint8_t reply[kReplyBytes];
  const int fd = ConnectToSimulator();
  const bool answered = fd >= 0 && send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) == sizeof kRequest &&
                        ReadAll(fd, reply, sizeof reply);
  if (fd >= 0) close(fd);
  return answered;
}

// One link cycle: create, the request, its reply, destroy.
bool LinkCycle(const aPacket* request) {
  uint32_t id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), gSim->port);
  aPacket* reply = nullptr;
  if (id != 0 && aLink_PutPacket(id, request) == aErrNone) reply = aLink_AwaitFirst(id, IsModelReply, nullptr, 2000);
  const bool answered = reply != nullptr;
  aPacket_Destroy(&reply);
  aLink_Destroy(&id);
  return answered;
}

// kCycles of each, in alternating turns of kCyclesPerTurn, so that a
// machine that gets busier or quieter during the run weighs on both alike.
constexpr int kCyclesPerTurn = 100;

void BM_CreateRequestDestroyCycles(benchmark::State& state) {
  aPacket* request = aPacket_CreateWithData(kAddress, 3, kRequest + 2);
  std::vector<double> plain, link;
  for (auto _ : state) {
    Clock::duration plainTime{}, linkTime{};
    for (int turn = 0; turn < kCycles / kCyclesPerTurn; ++turn) {
      auto t0 = Clock::now();
      for (int i = 0; i < kCyclesPerTurn; ++i) {
        CycleTimer timer{plain};
        if (!PlainCycle()) {
          state.SkipWithError("plain cycle failed");
          aPacket_Destroy(&request);
          return;
        }
      }
      plainTime += Clock::now() - t0;
      t0 = Clock::now();
      for (int i = 0; i < kCyclesPerTurn; ++i) {
        CycleTimer timer{link};
        if (!LinkCycle(request)) {
          state.SkipWithError("link cycle failed");
          aPacket_Destroy(&request);
          return;
        }
      }
      linkTime += Clock::now() - t0;
    }
    gResults.plainCycleMs = std::chrono::duration<double, std::milli>(plainTime).count() / kCycles;
    gResults.linkCycleMs = std::chrono::duration<double, std::milli>(linkTime).count() / kCycles;
  }
  gResults.plainCycleP50Us = Percentile(plain, 0.5);
  gResults.plainCycleP99Us = Percentile(plain, 0.99);
  gResults.linkCycleP50Us = Percentile(link, 0.5);
  gResults.linkCycleP99Us = Percentile(link, 0.99);
  aPacket_Destroy(&request);
  state.counters["plain_ms"] = gResults.plainCycleMs;
  state.counters["link_ms"] = gResults.linkCycleMs;
}

BENCHMARK(BM_PlainSocketRoundTrip)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LinkRoundTrip)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LinkRoundTripBufferedSocket)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_CreateRequestDestroyCycles)->Iterations(1)->UseRealTime();

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one core this process uses while the link is up and quiet.
double IdleCpuPercent(uint32_t id, int seconds) {
  if (id == 0 || aLink_Sync(id) != aErrNone) return -1;
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (CpuSeconds() - c0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Simulator sim;
  if (!sim.start()) {
    std::fprintf(stderr, "link_bench: the simulator did not start\n");
    return 1;
  }
  gSim = &sim;
  benchmark::RunSpecifiedBenchmarks();

  uint32_t tcp = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), sim.port);
  const double idleTcp = IdleCpuPercent(tcp, 10);
  aLink_Destroy(&tcp);
  uint32_t serial = aLink_CreateSerial(0x40F5849A, sim.pty.c_str(), 115200);
  const double idlePty = IdleCpuPercent(serial, 10);
  aLink_Destroy(&serial);

  std::printf("\n%-34s %12s %12s %8s %8s\n", "measure", "link", "baseline", "ratio", "goal");
  std::printf("%-34s %10.1fus %10.1fus %8.2f %8s\n", "median round trip (TCP)", gResults.linkMedianUs,
              gResults.plainMedianUs,
              gResults.plainMedianUs > 0 ? gResults.linkMedianUs / gResults.plainMedianUs : 0, "<=1.2");
  std::printf("%-34s %10.1fus %10.1fus %8.2f %8s\n", "  same, buffered socket stream", gResults.bufferedMedianUs,
              gResults.plainMedianUs,
              gResults.plainMedianUs > 0 ? gResults.bufferedMedianUs / gResults.plainMedianUs : 0, "");
  std::printf("%-34s %10.3fms %10.3fms %8.2f %8s\n", "1000 x create, request, destroy", gResults.linkCycleMs,
              gResults.plainCycleMs, gResults.plainCycleMs > 0 ? gResults.linkCycleMs / gResults.plainCycleMs : 0,
              "<=1.5");
  std::printf("%-34s %10.0fus %10.0fus %8.2f %8s\n", "  single cycle, median", gResults.linkCycleP50Us,
              gResults.plainCycleP50Us,
              gResults.plainCycleP50Us > 0 ? gResults.linkCycleP50Us / gResults.plainCycleP50Us : 0, "");
  std::printf("%-34s %10.0fus %10.0fus %8.2f %8s\n", "  single cycle, 99th percentile", gResults.linkCycleP99Us,
              gResults.plainCycleP99Us,
              gResults.plainCycleP99Us > 0 ? gResults.linkCycleP99Us / gResults.plainCycleP99Us : 0, "");
  std::printf("%-34s %11.3f%% %12s %8s %8s\n", "idle CPU, running link, TCP, 10 s", idleTcp, "-", "-", "<0.5%");
  std::printf("%-34s %11.3f%% %12s %8s %8s\n", "idle CPU, running link, pty, 10 s", idlePty, "-", "-", "<0.5%");
  benchmark::Shutdown();
  return 0;
}
