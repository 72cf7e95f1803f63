// Loading a BIRD file with an 8 MiB firmware image against zlib's bare
// uncompress of the same stream into a ready buffer. Loading adds the file
// read, the output allocation and the block scan; the goal is at most 1.3
// times the bare inflate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/birdtool/birdwriter.h"
#include "store/BirdFile.h"

using birdwriter::Bytes;

namespace {

// Something like a Cortex-M image: code made of a few hundred recurring
// instruction sequences (some far more common than others) with varying
// immediates, literal pools of nearby addresses, string tables and some
// erased (0xFF) or zeroed padding. Deflates about 2.7 to 1, as real images do.
Bytes FirmwareImage(size_t size) {
  std::mt19937 rng(12345);
  std::vector<std::vector<uint16_t>> snippets(300);
  for (auto& snippet : snippets) {
    snippet.resize(4 + rng() % 28);
    for (auto& op : snippet) op = uint16_t(rng());
  }
  std::geometric_distribution<int> pick(0.01);
  const char* words[] = {"error", "module", "link", "timeout", "usb", "entity", "stream", "packet", "firmware",
                         "serial", "failed", "ok", "reset", "config", "version", "%d", "%08X", "\n"};
  Bytes out;
  out.reserve(size + 1024);
  while (out.size() < size) {
    const unsigned kind = rng() % 100;
    if (kind < 85) {  // code
      for (int i = 0; i < 8; i++) {
        for (uint16_t op : snippets[size_t(pick(rng)) % snippets.size()]) {
          if (rng() % 8 == 0) op = uint16_t((op & 0xFF00) | (rng() & 0xFF));
          out.push_back(uint8_t(op));
          out.push_back(uint8_t(op >> 8));
        }
      }
    } else if (kind < 92) {  // literal pool
      for (int i = 0; i < 8; i++) {
        const uint32_t addr = 0x08000000u + (rng() % 0x10000u) * 4;
        for (int b = 0; b < 4; b++) out.push_back(uint8_t(addr >> (8 * b)));
      }
    } else if (kind < 98) {  // strings
      for (int i = 0; i < 12; i++) {
        const std::string w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 3 ? ' ' : 0);
      }
    } else {  // padding
      out.insert(out.end(), 64 + rng() % 256, rng() % 2 ? 0xFF : 0x00);
    }
  }
  out.resize(size);
  return out;
}

struct Fixture {
  std::string dir;
  std::string path;
  Bytes stream;  // the zlib stream after the 6-byte header
  size_t contentSize = 0;

  Fixture() {
    char pattern[] = "/tmp/bird_load_bench.XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/99528558.bird";
    birdwriter::Info info;
    info.build = 99528558;
    info.version = "2.11.2";
    info.generic = true;
    info.model = "QV-HUB";
    const Bytes content = birdwriter::Content({
        birdwriter::LoaderBlock(0x10000000, FirmwareImage(64 * 1024)),
        birdwriter::FirmwareBlock(0x00000000, FirmwareImage(8 * 1024 * 1024)),
        birdwriter::SerialOffsetBlock(0x1100, 0x1200),
        birdwriter::InfoBlock(info),
    });
    const Bytes file = birdwriter::Wrap(content);
    birdwriter::WriteFile(path, file);
    stream.assign(file.begin() + 6, file.end());
    contentSize = content.size();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture* fixture = nullptr;

void BM_BirdFileLoad(benchmark::State& state) {
  for (auto _ : state) {
    const Result<BirdFile> f = BirdFile::Open(fixture->path);
    benchmark::DoNotOptimize(f->blockCount);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture->contentSize));
}

void BM_ZlibUncompress(benchmark::State& state) {
  Bytes out(fixture->contentSize);
  for (auto _ : state) {
    uLongf length = uLongf(out.size());
    if (uncompress(out.data(), &length, fixture->stream.data(), uLong(fixture->stream.size())) != Z_OK) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture->contentSize));
}

BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the real and CPU time of each benchmark for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0, cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      times[name.substr(0, name.find('/'))] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  fixture = &f;
  std::printf("BIRD file: %zu bytes compressed, %zu bytes of content\n", f.stream.size() + 6, f.contentSize);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const TableReporter::Times load = reporter.times["BM_BirdFileLoad"];
  const TableReporter::Times bare = reporter.times["BM_ZlibUncompress"];
  std::printf("\n%-34s %14s %14s\n", "case", "real (ms)", "cpu (ms)");
  std::printf("%-34s %14.2f %14.2f\n", "BirdFile load (8 MiB firmware)", load.real, load.cpu);
  std::printf("%-34s %14.2f %14.2f\n", "zlib uncompress, same stream", bare.real, bare.cpu);
  if (bare.real > 0 && bare.cpu > 0) {
    std::printf("%-34s %14.2f %14.2f   (goal <= 1.30)\n", "ratio load / uncompress", load.real / bare.real,
                load.cpu / bare.cpu);
  }
  fixture = nullptr;
  return 0;
}
