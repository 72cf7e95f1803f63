// Pieces the benchmark programs share: the median and percentiles of a run's samples, a
// packet splitter for the plain clients, a display that keeps the update flow quiet, and the link's own round trip
// of a model query.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"
#include "link/aLink.h"

namespace benchcommon {

// Whole packets (address, length, data) out of a byte stream, however its
// reads cut it.
class PacketSplitter {
 public:
  // The next packet's data bytes. `read(into, room)` adds bytes to the
  // buffer and returns how many, or a negative number when the stream ends.
  template <class Read>
  bool next(std::vector<uint8_t>& data, Read read) {
    for (;;) {
      if (have_ - at_ >= 2 && have_ - at_ >= 2u + buf_[at_ + 1]) {
        data.assign(buf_ + at_ + 2, buf_ + at_ + 2 + buf_[at_ + 1]);
        at_ += 2u + buf_[at_ + 1];
        return true;
      }
      std::memmove(buf_, buf_ + at_, have_ - at_);
      have_ -= at_;
      at_ = 0;
      const long got = read(buf_ + have_, sizeof buf_ - have_);
      if (got < 0) return false;
      have_ += size_t(got);
    }
  }

 private:
  uint8_t buf_[4096];
  size_t at_ = 0, have_ = 0;
};

// The sample below which `fraction` (0..1) of the samples lie; 0 for none.
inline double Percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(fraction * double(v.size())))];
}

inline double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Says nothing but errors, which go to standard error under `program`.
class Quiet : public UpdaterDisplayInterface {
 public:
  explicit Quiet(const char* program) : program_(program) {}
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { std::fprintf(stderr, "%s: %s\n", program_, text); }

 private:
  const char* program_;
};

// One model query per iteration to the module at `address` over link `id`
// (destroyed at the end); the median round trip in microseconds, 0 when a
// reply did not come.
inline double ModelQueryRoundTrips(benchmark::State& state, uint32_t id, uint8_t address) {
  static const uint8_t kQuery[3] = {0x03, 0x48, 0x20};
  auto isModelReply = [](const aPacket* p, const void* ref) {
    return p->address == *static_cast<const uint8_t*>(ref) && p->dataSize == 4 && p->data[0] == 0x03;
  };
  aPacket* request = aPacket_CreateWithData(address, 3, kQuery);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, isModelReply, &address, 2000);
    if (reply == nullptr) {
      state.SkipWithError("no reply");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
  const double median = Median(samples);
  state.counters["median_us"] = median;
  return median;
}

}  // namespace benchcommon
