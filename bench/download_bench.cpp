// "Updater -G" of an 8 MiB firmware image from the trial update server on
// 127.0.0.1, against `curl -s` of the same URL piped through `base64 -d` into
// a file, measured in the same run. Goals: wall time at most 1.5x the curl
// pipeline's; peak memory at most 4x the image size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
// The build number names the packed BIRD file, heads the server's builds list and fills the bld
// parameter of the image URL, so all three agree.
constexpr const char* kBuild = "99528558";
// 8 << 20 is 8,388,608 bytes, the size the firmware written in the fixture is derived from.
constexpr size_t kImageBytes = 8 << 20;

// The result of one child process: status stays -1 unless the child's end sets it, seconds is wall
// time and peak_kib is the peak resident size from the child's resource usage.
struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Runs argv to its end; wall time and the peak resident size of the process
// and the children it waited for.
Run run(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
  // The clock starts before the launch, so process start-up counts in the measured time.
  const auto start = std::chrono::steady_clock::now();
  qvtest::LaunchOptions options;
  // Only standard output goes to the file (the default /dev/null discards it); standard error is
  // always thrown away.
  options.out = qvtest::Sink::File(out_file);
  options.err = qvtest::Sink::Null();
  qvtest::Process child(args, options);
  child.wait();
  Run result;
  result.status = child.ended().status;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_kib = child.ended().usage.ru_maxrss;
  return result;
}

class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/qv_bench_XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so dir_ is taken from pattern after the
    // call and not from its return value.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string bin = QV_BIN_DIR;
    // Random bytes do not compress, so the BIRD file is as large as the image.
    std::vector<char> firmware(kImageBytes - 4096);
    // A fixed seed packs the same image in every run.
    std::mt19937 random(42);
    for (auto& byte : firmware) byte = static_cast<char>(random());
    std::ofstream(dir_ / "firmware.bin", std::ios::binary).write(firmware.data(), static_cast<long>(firmware.size()));
    // The server is given dir/data; each device gets a directory named by its serial holding the
    // BIRD file, a firmware name and a builds list.
    const fs::path device = dir_ / "data" / "40F5849A";
    fs::create_directories(device);
    const Run pack = run({bin + "/birdtool", "pack", "-o", (device / (std::string(kBuild) + ".bird")).string(),
                          "--firmware", "0:" + (dir_ / "firmware.bin").string(), "--build", kBuild, "--version",
                          "2.11.2", "--serial", "40F5849A", "--model", "QV-HUB"});
    // pack goes through run(), so its output is discarded and only its status tells whether the
    // image exists.
    if (pack.status != 0) throw std::runtime_error("birdtool pack failed");
    image_ = (device / (std::string(kBuild) + ".bird")).string();
    // The firmware name qvfw and the build line match the fw and bld parameters of image_url().
    std::ofstream(device / "firmware") << "qvfw\n";
    std::ofstream(device / "builds") << kBuild << ";2.11.2\n";
    // The server starts last, once every file it serves is in place.
    start_server(bin);
  }

  ~Fixture() {
    // The server is released before the directory it serves and logs into is removed.
    server_.reset();
    fs::remove_all(dir_);
  }

  const fs::path& dir() const { return dir_; }
  // Read from disk on each call; both benchmarks judge their output by comparing its size with
  // this.
  size_t image_size() const { return fs::file_size(image_); }
  const std::string& image() const { return image_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
  std::string image_url() const {
    // The full query curl fetches directly; Updater receives only the base url() through -u.
    return url() + "?bld=" + kBuild + "&fw=qvfw&no_cal=false&op=bird&sn=40F5849A&";
  }

 private:
  void start_server(const std::string& bin) {
    server_ = std::make_unique<qvtest::Program>(std::vector<std::string>{
        bin + "/updateserver", "--data", (dir_ / "data").string(), "--log", (dir_ / "requests.log").string()});
    port_ = server_->port();
    // A port of zero or less means the server never reported one; its first output line goes into
    // the error.
    if (port_ <= 0) throw std::runtime_error("updateserver did not start: " + server_->first_line());
  }

  fs::path dir_;
  std::string image_;
  std::unique_ptr<qvtest::Program> server_;
  int port_ = 0;
};

Fixture* fixture = nullptr;
// Only iterations that produced the image are recorded here, for the medians printed by main.
std::vector<Run> updater_runs;
std::vector<Run> pipeline_runs;

void BM_UpdaterGet(benchmark::State& state) {
  const std::string store = (fixture->dir() / "store").string();
  for (auto _ : state) {
    const Run r = run({std::string(QV_BIN_DIR) + "/Updater", "-G", "-d", "40F5849A", "-u", fixture->url(), "-i", store});
    const fs::path stored = fs::path(store) / "updater" / "40F5849A" / (std::string(kBuild) + ".bird");
    // A run counts only when Updater exits with 0 and the stored file exists with exactly the
    // image's size.
    if (r.status != 0 || !fs::exists(stored) || fs::file_size(stored) != fixture->image_size()) {
      state.SkipWithError("Updater -G did not store the image");
      return;
    }
    // With manual time the reported time is the child's wall time alone, without the file checks.
    state.SetIterationTime(r.seconds);
    updater_runs.push_back(r);
  }
}

void BM_CurlBase64(benchmark::State& state) {
  const std::string out = (fixture->dir() / "curl.bird").string();
  // The first answer line is "ok"; the image is the Base64 text after it.
  const std::string pipeline = "curl -s '" + fixture->image_url() + "' | tail -n +2 | base64 -d > " + out;
  for (auto _ : state) {
    const Run r = run({"/bin/sh", "-c", pipeline});
    // A shell pipeline's status is that of its last command, so a failed curl is caught by the
    // size check rather than by the status.
    if (r.status != 0 || fs::file_size(out) != fixture->image_size()) {
      state.SkipWithError("curl pipeline did not produce the image");
      return;
    }
    state.SetIterationTime(r.seconds);
    pipeline_runs.push_back(r);
  }
}

// Five runs each with manual timing; the curl pipeline is registered, and so runs, first.
BENCHMARK(BM_CurlBase64)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdaterGet)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

template <typename F>
double median(std::vector<Run> runs, F field) {
  // Sorts a copy of the runs by the chosen field; index size / 2 takes the middle one, for 5 runs
  // the third, and the upper middle for an even count.
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return field(a) < field(b); });
  return field(runs[runs.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture setup;
  fixture = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The medians need at least one run on each side, so a benchmark with no recorded run ends the
  // program with status 1.
  if (updater_runs.empty() || pipeline_runs.empty()) {
    std::fprintf(stderr, "download_bench: a measurement failed\n");
    return 1;
  }
  // The image size here is the packed BIRD file, which for incompressible random bytes is about as
  // large as the firmware.
  const double image_mib = static_cast<double>(setup.image_size()) / (1 << 20);
  const double updater_s = median(updater_runs, [](const Run& r) { return r.seconds; });
  const double pipeline_s = median(pipeline_runs, [](const Run& r) { return r.seconds; });
  // ru_maxrss is in kibibytes on Linux, so dividing by 1024 gives MiB.
  const double updater_mib = median(updater_runs, [](const Run& r) { return double(r.peak_kib); }) / 1024;
  const double pipeline_mib = median(pipeline_runs, [](const Run& r) { return double(r.peak_kib); }) / 1024;
  // The goals are only printed next to the ratios; the program returns 0 whether or not they are
  // met.
  const double time_ratio = updater_s / pipeline_s;
  const double memory_ratio = updater_mib / image_mib;
  std::printf("\nDownload of a %.2f MiB image (medians of %zu runs)\n", image_mib, updater_runs.size());
  std::printf("%-34s %10s %14s\n", "", "wall (ms)", "peak RSS (MiB)");
  std::printf("%-34s %10.1f %14.1f\n", "curl -s | tail -n +2 | base64 -d", pipeline_s * 1000, pipeline_mib);
  std::printf("%-34s %10.1f %14.1f\n", "Updater -G", updater_s * 1000, updater_mib);
  std::printf("%-34s %10.2f %14s   (goal <= 1.50)\n", "wall-time ratio Updater / curl", time_ratio, "");
  std::printf("%-34s %10.2f %14s   (goal <= 4.00)\n", "peak memory / image size", memory_ratio, "");
  return 0;
}
