// Boot ROM transfers against the serial line they run on, with the
// simulators paced at 115200 baud (10 bit-times per byte).
//
// LPC: 64 KiB written the way recovery writes flash (unlock, prepare and
// erase all sectors, echo off, then per 4 KiB: write to RAM, prepare, copy).
// i.MX: a 64 KiB loader through the serial SDP transport.
// Each is compared with the line's ceiling for the bytes the host sent, and
// with a baseline measured in the same run: the same number of bytes pushed
// through the same paced simulator with nothing but the line in the way.
// Goal: at least 80% of the ceiling.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "link/aStreamSerial.h"
#include "paced_line.h"
#include "recovery/imx/SDPLoader.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"
#include "recovery/imx/Serial_SDPLoader_unix.h"
#include "recovery/lpc/NXPSerial.h"
#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 115200;
constexpr size_t kImage = 64 * 1024;

struct Row {
  double seconds = 0;
  double bytes = 0;
  double baseline = 0;
};
Row lpc, imx;

double Ceiling(double bytes) { return bytes * 10 / kRate; }

// Counts what the host writes through the serial stream.
struct Counter {
  aStream* inner = nullptr;
  size_t written = 0;
  static aErr Get(uint8_t* b, void* r) { return aStream_Read(static_cast<Counter*>(r)->inner, b, 1); }
  static aErr Write(const uint8_t* d, size_t n, void* r) {
    auto* c = static_cast<Counter*>(r);
    c->written += n;
    return aStream_Write(c->inner, d, n);
  }
  static aErr Put(const uint8_t* b, void* r) { return Write(b, 1, r); }
  static aErr Delete(void* r) { return aStream_Destroy(&static_cast<Counter*>(r)->inner); }
};

std::vector<uint8_t> Image() {
  std::vector<uint8_t> d(kImage);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return d;
}

using paced::PushThrough;
using paced::RawPort;

void BM_LpcRecoveryWrite(benchmark::State& state) {
  for (auto _ : state) {
    qvtest::Program sim({qvtest::program("lpcisp_sim"), "--baud", "115200"});
    auto* counter = new Counter;
    if (aStream_CreateSerial(sim.pty_path().c_str(), 6, false, 0, 0, &counter->inner) != aErrNone) {
      state.SkipWithError("no simulator");
      delete counter;
      return;
    }
    NXPSerialClass isp;
    isp.Attach(aStream_Create(Counter::Get, Counter::Put, Counter::Write, Counter::Delete, counter), 115200);
    if (isp.Sync() != aErrNone) {
      state.SkipWithError("sync failed");
      return;
    }
    const auto image = Image();
    counter->written = 0;
    const auto t0 = Clock::now();
    bool ok = isp.Unlock() == aErrNone && isp.Prepare(0, 29) == aErrNone && isp.Erase(0, 29) == aErrNone;
    isp.SetEcho(false);
    for (uint32_t a = 0; ok && a < image.size(); a += 4096) {
      ok = isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data() + a) == aErrNone &&
           isp.Prepare(isp.SectorFromAddress(a), isp.SectorFromAddress(a + 4095)) == aErrNone &&
           isp.CopyToFlash(a, NXPSerialClass::WRITE_ADDRESS, 4096) == aErrNone;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(took);
    lpc.seconds = took;
    lpc.bytes = static_cast<double>(counter->written);
    ok = isp.SetEcho(true) == aErrNone;
    isp.Disconnect();

    // Baseline: the same byte count echoed back by the same paced ROM.
    const int fd = RawPort(sim.pty_path());
    const std::string junk(counter->written, 'x');
    lpc.baseline = PushThrough(fd, junk, junk.size());
    close(fd);
  }
}

void BM_ImxSerialLoader(benchmark::State& state) {
  for (auto _ : state) {
    const auto image = Image();
    {
      qvtest::Program sim({qvtest::program("imxsdp_sim"), "--baud", "115200"});
      SDPLoader loader;
      loader.setLoader(new Serial_SDPLoader(sim.pty_path().c_str()));
      if (loader.init() != aErrNone) {
        state.SkipWithError("no simulator");
        return;
      }
      const auto t0 = Clock::now();
      const int r = loader.writeLoader(image, 0x20000000);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r != 0) {
        state.SkipWithError("transfer failed");
        return;
      }
      state.SetIterationTime(took);
      imx.seconds = took;
      imx.bytes = 2 * sdp::kCommandSize + static_cast<double>(image.size());
    }
    // Baseline: the bare WRITE_FILE command and image, until the completion
    // status is back.
    qvtest::Program sim({qvtest::program("imxsdp_sim"), "--baud", "115200"});
    const int fd = RawPort(sim.pty_path());
    const auto cmd = sdp::CommandPacket(sdp::kWriteFile, 0x20000000, sdp::kFormat32, static_cast<uint32_t>(image.size()));
    std::string out(cmd.begin() + 1, cmd.end());
    out.append(image.begin(), image.end());
    imx.baseline = PushThrough(fd, out, 8);
    close(fd);
  }
}

}  // namespace

BENCHMARK(BM_LpcRecoveryWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImxSerialLoader)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-28s %10s %12s %12s %12s %14s %14s\n", "transfer (115200 baud)", "host bytes", "measured s",
              "ceiling s", "baseline s", "of ceiling", "of baseline");
  for (const auto& [name, r] : {std::pair{"LPC 64 KiB flash write", lpc}, std::pair{"i.MX 64 KiB serial loader", imx}}) {
    if (r.seconds <= 0) continue;
    std::printf("%-28s %10.0f %12.3f %12.3f %12.3f %13.1f%% %13.1f%%\n", name, r.bytes, r.seconds, Ceiling(r.bytes),
                r.baseline, 100 * Ceiling(r.bytes) / r.seconds, 100 * r.baseline / r.seconds);
  }
  std::printf("goal: at least 80%% of the ceiling\n");
  return 0;
}
