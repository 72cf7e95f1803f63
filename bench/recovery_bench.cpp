// Whole recoveries through the boot ROMs, run as the user runs them, against
// the line they cross: the simulators paced at 115200 baud, 10 bit-times per
// byte in each direction.
//
// LPC: `Updater -U -t RECOVER -s <pty> -f <recovery image>` with a 64 KiB
// firmware image scrambled for the ROM's serial number, timed from the start
// of the process to its end (identification, image load and descrambling,
// unlock, prepare, erase, 16 write/prepare/copy steps, reboot).
// i.MX: `Updater -N -s <pty>` with a 64 KiB recovery loader in the store,
// timed from the start of the process to the moment the ROM reports the jump
// into the loader (the LPC probe that finds no LPC ROM, the settle time of
// the serial transport, status query, WRITE_FILE, the image, completion
// status, jump). No recovery loader comes up after the jump, so the command
// is then ended by its pid instead of waiting out its connection attempts.
// The loader transfer step alone (_transfer_recovery_loader: open and settle
// the port, status query, WRITE_FILE, image, completion status, jump) is also
// timed in-process on the same image.
//
// The ceiling is every byte the ROM received and sent (the simulator counts
// them) at 10 bit-times each: commands, uuencoded lines, checksums, echoes and
// replies. Goal: at least 80% of it. The baseline, measured in the same run,
// is the same number of bytes carried by the same paced simulator with
// nothing but the line in the way (one WRITE_FILE to the SDP ROM and its
// completion status).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "flows/Recovery.h"
#include "paced_line.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"
#include "sim/birdtool/birdwriter.h"
#include "store/BirdFile.h"
#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 115200;
constexpr size_t kImage = 64 * 1024;
constexpr uint32_t kRomSerial[4] = {0x11, 0x22, 0x33, 0xACFAECEA};

struct Row {
  double seconds = 0;
  double baseline = 0;
  unsigned long long in = 0, out = 0;  // as the ROM counted them
  double total() const { return static_cast<double>(in + out); }
};
Row lpc, imx, imxStep;

double Ceiling(double bytes) { return bytes * 10 / kRate; }

// Noise: a BIRD reader refuses content that inflates more than eightfold, and
// real code does not compress like a counting pattern.
birdwriter::Bytes Image(uint32_t seed) {
  birdwriter::Bytes d(kImage);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : d) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return d;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Seconds the paced SDP ROM takes to carry `bytes` line bytes: a WRITE_FILE
// command, the image, and the completion status back; negative on failure.
double Baseline(unsigned long long bytes) {
  if (bytes < 2 * sdp::kCommandSize) return -1;
  qvtest::Program sim({qvtest::program("imxsdp_sim"), "--baud", "115200"});
  const int fd = paced::RawPort(sim.pty_path());
  if (fd < 0) return -1;
  const size_t reply = 8;
  const auto data = static_cast<uint32_t>(bytes - sdp::kCommandSize - reply);
  const auto cmd = sdp::CommandPacket(sdp::kWriteFile, 0x20000000, sdp::kFormat32, data);
  std::string out(cmd.begin() + 1, cmd.end());
  out.append(data, 'x');
  const double took = paced::PushThrough(fd, out, reply);
  close(fd);
  return took >= 0 ? took : -1;
}

// Runs `argv` while watching the simulator's event lines. Returns the time
// from the start to the child's end, or to the first event line beginning
// with `until` (the child is then ended); negative on failure or after
// `limit`. `exit_code` gets the child's exit code (-1 when it was ended).
double Watch(const std::vector<std::string>& argv, qvtest::Program& sim, const qvtest::TempDir& dir,
             const std::string& until, int* exit_code, std::string* events,
             std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto t0 = Clock::now();
  qvtest::LaunchOptions options;
  options.out = qvtest::Sink::File(dir / "updater.out");
  options.err = qvtest::Sink::File(dir / "updater.err");
  qvtest::Process child(argv, options);
  *exit_code = -1;
  for (;;) {
    if (child.wait(0)) {
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      *exit_code = child.ended().exit_code();
      return until.empty() ? took : -1;
    }
    const std::string line = sim.read_line(2);
    const auto now = Clock::now();
    if (!line.empty()) *events += line + "\n";
    if (!until.empty() && line.rfind(until, 0) == 0) {
      child.stop();
      return std::chrono::duration<double>(now - t0).count();
    }
    if (now - t0 > limit) {
      child.stop();
      return -1;
    }
  }
}

// The "bytes in N out M" line the simulator prints as it ends; the event
// lines not yet read are added to `events`.
bool Counts(qvtest::Program& sim, Row* row, std::string* events) {
  sim.stop();
  *events += sim.output();
  const std::string& rest = *events;
  const size_t at = rest.rfind("bytes in ");
  return at != std::string::npos && std::sscanf(rest.c_str() + at, "bytes in %llu out %llu", &row->in, &row->out) == 2;
}

// Ends a timed run of the Updater: takes the simulator's byte counts and a
// baseline for as many bytes into `into`, or shows what the run printed and
// marks the benchmark failed when `took` is negative or `ok` rejects the
// events.
bool Record(benchmark::State& state, qvtest::Program& sim, const qvtest::TempDir& dir, double took,
            std::string events, const std::function<bool(const std::string&)>& ok, const char* failure,
            Row* into) {
  Row row;
  const bool counted = Counts(sim, &row, &events);
  if (took < 0 || !counted || !ok(events)) {
    std::fprintf(stderr, "%s%s%s", events.c_str(), ReadAll(dir / "updater.out").c_str(),
                 ReadAll(dir / "updater.err").c_str());
    state.SkipWithError(failure);
    return false;
  }
  row.seconds = took;
  row.baseline = Baseline(row.in + row.out);
  *into = row;
  state.SetIterationTime(took);
  return true;
}

void BM_LpcRecovery(benchmark::State& state) {
  for (auto _ : state) {
    qvtest::TempDir dir;
    const birdwriter::Bytes firmware = Image(1);
    birdwriter::Info info;
    info.build = 4711;
    info.version = "2.11.2";
    info.serial = 0x40F5849A;
    info.model = "QV-HUB";
    const std::string file = dir / "recovery.bird";
    birdwriter::WriteFile(file, birdwriter::Pack({birdwriter::FirmwareBlock(0, birdwriter::Scramble(firmware, kRomSerial)),
                                                  birdwriter::InfoBlock(info)}));

    qvtest::Program sim({qvtest::program("lpcisp_sim"), "--baud", "115200", "--serial", "0x11,0x22,0x33,0xACFAECEA",
                            "--flash-out", dir / "flash.bin", "--count-bytes"});
    if (sim.pty_path().empty()) {
      state.SkipWithError("no simulator");
      return;
    }
    int code = -1;
    std::string events;
    const double took = Watch({qvtest::program("Updater"), "-U", "-t", "RECOVER", "-s", sim.pty_path(), "-f", file, "-i",
                               dir / "store", "-u", "http://127.0.0.1:9/none"},
                              sim, dir, "", &code, &events);
    const auto recovered = [&](const std::string& seen) {
      const std::string flash = ReadAll(dir / "flash.bin");
      return code == 0 && seen.find("go 0x00000000") != std::string::npos && flash.size() >= firmware.size() &&
             std::memcmp(flash.data(), firmware.data(), firmware.size()) == 0;
    };
    if (!Record(state, sim, dir, took, events, recovered, "recovery failed", &lpc)) return;
  }
}

// The recovery loader image for the default loader serial number.
void WriteLoaderImage(const std::string& path) {
  birdwriter::Info info;
  info.build = 7;
  info.version = "1.0.0";
  info.serial = 0xACFAECEA;
  info.model = "QV-HUB";
  birdwriter::WriteFile(path, birdwriter::Pack({birdwriter::LoaderBlock(0x20000000, Image(2)),
                                                birdwriter::LoaderStartBlock(0x20000400), birdwriter::InfoBlock(info)}));
}

void BM_ImxLoader(benchmark::State& state) {
  for (auto _ : state) {
    qvtest::TempDir dir;
    // The store already holds the recovery loader, as after an earlier
    // download.
    const std::string device = dir / "store/updater/ACFAECEA";
    std::filesystem::create_directories(device);
    WriteLoaderImage(device + "/7.bird");
    std::ofstream(device + "/.settings") << "LATEST_DOWNLOAD=7.bird\n";

    // The LPC probe leaves stray bytes on the line; a ROM that forgets an
    // unfinished command after a quiet spell lets the loader through.
    qvtest::Program sim(
        {qvtest::program("imxsdp_sim"), "--baud", "115200", "--count-bytes"});
    if (sim.pty_path().empty()) {
      state.SkipWithError("no simulator");
      return;
    }
    int code = -1;
    std::string events;
    const double took = Watch({qvtest::program("Updater"), "-N", "-s", sim.pty_path(), "-i", dir / "store", "-u",
                               "http://127.0.0.1:9/none"},
                              sim, dir, "jump ", &code, &events);
    const auto any = [](const std::string&) { return true; };
    if (!Record(state, sim, dir, took, events, any, "loader transfer failed", &imx)) return;
  }
}

void BM_ImxLoaderStep(benchmark::State& state) {
  for (auto _ : state) {
    qvtest::TempDir dir;
    WriteLoaderImage(dir / "7.bird");
    BirdFile image = std::move(*BirdFile::Open(dir / "7.bird"));
    qvtest::Program sim({qvtest::program("imxsdp_sim"), "--baud", "115200", "--count-bytes"});
    if (sim.pty_path().empty()) {
      state.SkipWithError("no simulator");
      return;
    }
    CLI_Display display;
    const auto t0 = Clock::now();
    const aErr err = _transfer_recovery_loader(display, image, sim.pty_path());
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Row row;
    std::string events;
    if (err != aErrNone || !Counts(sim, &row, &events) || events.find("jump 0x20000400") == std::string::npos) {
      state.SkipWithError("loader transfer failed");
      return;
    }
    row.seconds = took;
    row.baseline = Baseline(row.in + row.out);
    imxStep = row;
    state.SetIterationTime(took);
  }
}

}  // namespace

BENCHMARK(BM_LpcRecovery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImxLoader)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImxLoaderStep)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-36s %8s %8s %8s %10s %10s %11s %11s %12s %6s\n", "case (115200 baud, 8N1)",
              "to ROM", "from ROM", "on line", "ceiling s", "baseline s", "measured s", "of ceiling", "of baseline",
              "goal");
  for (const auto& [name, r] : {std::pair{"LPC recovery, 64 KiB firmware", lpc},
                                std::pair{"i.MX -N to jump, 64 KiB loader", imx},
                                std::pair{"i.MX loader step, 64 KiB loader", imxStep}}) {
    if (r.seconds <= 0) {
      std::printf("%-36s %8s\n", name, "failed");
      continue;
    }
    const double ratio = 100 * Ceiling(r.total()) / r.seconds;
    std::printf("%-36s %8llu %8llu %8.0f %10.3f %10.3f %11.3f %10.1f%% %11.1f%% %6s\n", name, r.in, r.out, r.total(),
                Ceiling(r.total()), r.baseline, r.seconds, ratio, 100 * r.baseline / r.seconds,
                ratio >= 80 ? ">=80%" : "MISSED");
  }
  std::printf("ceiling: bytes on the line x 10 bit-times / 115200; baseline: as many bytes through the paced simulator alone\n"
              "goal: at least 80%% of the ceiling\n"
              "i.MX -N to jump: the whole command from its start, with the LPC identification tried first on\n"
              "  the port; i.MX loader step: the loader transfer alone (the port's settling pause included)\n");
  return 0;
}
