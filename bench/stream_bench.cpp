// Byte streams: what a polling reader costs when nothing arrives, and what
// byte-wise reads cost when bytes stream in.
//
// Idle: each iteration is one read of an idle stream, as the link's input
// thread makes them. The "cpu_share" counter is the reader's CPU time over
// the wall time; the baseline is a reader that polls without waiting (what a
// read procedure without a bounded wait amounts to).
//
// Throughput: 1 MiB over a loopback TCP connection, read one byte per call
// through the socket stream, against plain recv calls of 1024 bytes on the
// same kind of connection (the bytes_per_second counters compare).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "link/aStream.h"
#include "link/aStreamSerial.h"
#include "link/aStreamsocket.h"
#include "testing/pty_pair.h"

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A loopback connection: the stream's far end, kept open and silent.
struct Loopback {
  int listener = -1, peer = -1;
  uint16_t port = 0;
  Loopback() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void acceptPeer() { peer = accept(listener, nullptr, nullptr); }
  ~Loopback() {
    if (peer >= 0) close(peer);
    close(listener);
  }
};

void measureIdle(benchmark::State& state, aStream* s) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = threadCpuSeconds();
  for (auto _ : state) {
    uint8_t b;
    benchmark::DoNotOptimize(aStream_Read(s, &b, 1));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  state.counters["cpu_share"] = (threadCpuSeconds() - cpu0) / wall;
}

void BM_IdleRead_Socket(benchmark::State& state) {
  Loopback lo;
  aStream* s = nullptr;
  if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), lo.port, &s) != aErrNone) {
    state.SkipWithError("no connection");
    return;
  }
  lo.acceptPeer();
  measureIdle(state, s);
  aStream_Destroy(&s);
}

void BM_IdleRead_SerialPty(benchmark::State& state) {
  qvtest::PtyPair pty;
  aStream* s = nullptr;
  if (aStream_CreateSerial(pty.path(), 6, false, 0, 0, &s) != aErrNone) {
    state.SkipWithError("no terminal");
    return;
  }
  measureIdle(state, s);
  aStream_Destroy(&s);
}

// Baseline: a read procedure that answers at once when nothing is there.
aErr spinGet(uint8_t* b, void* ref) {
  const int fd = *static_cast<int*>(ref);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return aErrNotReady;
  return recv(fd, b, 1, MSG_DONTWAIT) == 1 ? aErrNone : aErrNotReady;
}

void BM_IdleRead_SpinningBaseline(benchmark::State& state) {
  Loopback lo;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(lo.port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  lo.acceptPeer();
  aStream* s = aStream_Create(spinGet, nullptr, nullptr, nullptr, &fd);
  measureIdle(state, s);
  aStream_Destroy(&s);
  close(fd);
}

constexpr size_t kVolume = 1 << 20;

// Sends kVolume bytes on the peer side while the benchmark reads.
void feed(int fd) {
  std::vector<uint8_t> block(4096, 0x5A);
  size_t sent = 0;
  while (sent < kVolume) {
    const ssize_t n = send(fd, block.data(), std::min(block.size(), kVolume - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void BM_Throughput_SocketStreamBytewise(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Loopback lo;
    aStream* s = nullptr;
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), lo.port, &s) != aErrNone) {
      state.SkipWithError("no connection");
      return;
    }
    lo.acceptPeer();
    std::thread sender(feed, lo.peer);
    state.ResumeTiming();
    size_t got = 0;
    while (got < kVolume) {
      uint8_t b;
      if (aStream_Read(s, &b, 1) == aErrNone) ++got;
    }
    state.PauseTiming();
    sender.join();
    aStream_Destroy(&s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}

void BM_Throughput_PlainRecvBaseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Loopback lo;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(lo.port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    lo.acceptPeer();
    std::thread sender(feed, lo.peer);
    state.ResumeTiming();
    size_t got = 0;
    uint8_t buf[1024];
    while (got < kVolume) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    state.PauseTiming();
    sender.join();
    close(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}

}  // namespace

BENCHMARK(BM_IdleRead_SpinningBaseline)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_IdleRead_Socket)->Iterations(20)->UseRealTime();
BENCHMARK(BM_IdleRead_SerialPty)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Throughput_PlainRecvBaseline)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Throughput_SocketStreamBytewise)->Iterations(20)->UseRealTime();

BENCHMARK_MAIN();
