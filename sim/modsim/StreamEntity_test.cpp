// The simulated module's streams, seen on its wire: subscription answers,
// the "streaming?" query, which sources a subscription covers, and the
// short-sample fault.
#include "sim/modsim/StreamEntity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

constexpr uint8_t kAddress = 4;

// Only the address and the clock are set, and the clock is the steady millisecond clock, so the
// module's timing follows real time.
ModuleConfig config() {
  ModuleConfig c;
  c.address = kAddress;
  c.clock = steady_ms;
  return c;
}

// Packets the module sent, split from its output bytes.
std::vector<Packet> read_packets(SimModule& m, size_t want, int timeout_ms) {
  // Output bytes are framed as address, length, then that many data bytes. Complete packets are
  // cut off the front, and a partial tail waits for the next chunk. The result may hold more than
  // want packets, because one chunk can finish several.
  std::vector<Packet> out;
  Bytes bytes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    // Nothing to read, so the loop goes back to check the deadline.
    if (!m.wait_output(10)) continue;
    uint8_t chunk[512];
    const size_t n = m.transmit(chunk, sizeof chunk);
    bytes.insert(bytes.end(), chunk, chunk + n);
    while (bytes.size() >= 2 && bytes.size() >= size_t(2 + bytes[1])) {
      out.push_back(Packet{bytes[0], Bytes(bytes.begin() + 2, bytes.begin() + 2 + bytes[1])});
      bytes.erase(bytes.begin(), bytes.begin() + 2 + bytes[1]);
    }
  }
  return out;
}

// This builds a stream-command request at the host index. In these tests, option 0x41 is the
// streaming query, 0x81 subscribes and 0x82 unsubscribes, each followed by the four-byte key
// (address, command, option, index).
Packet request(uint8_t option, const Bytes& value = {}) {
  Packet p{kAddress, {wire::kCmdStream, option, wire::kIndexHost}};
  for (uint8_t b : value) p.data.push_back(b);
  return p;
}

void to_module(SimModule& m, const Packet& p) {
  const Bytes w = p.wire();
  m.receive(w.data(), w.size());
}

TEST(StreamEntity, SubscriptionsAnswerAndCoverTheirSources) {
  SimModule m(config());
  StreamEntity streams(m, 2000);
  to_module(m, request(0x41));
  EXPECT_EQ(read_packets(m, 1, 1000), std::vector<Packet>({{kAddress, {0x5D, 0x01, 0x00, 0x00}}}));

  // Command 3, any option, index 0: every source in turn.
  to_module(m, request(0x81, {kAddress, 3, 0xFF, 0}));
  // This reads the answer plus 18 samples. Indexing with i % sources.size() expects samples in
  // sources() order, round after round. The second-to-last data byte is expected to be the round
  // number, because each source counts up once per sample.
  std::vector<Packet> got = read_packets(m, 1 + 18, 2000);
  ASSERT_GE(got.size(), 19u);
  EXPECT_EQ(got[0], (Packet{kAddress, {0x5D, 0xC1, 0x00}}));
  const auto& sources = StreamEntity::sources();
  for (size_t i = 0; i < 18; ++i) {
    const Packet& p = got[1 + i];
    const StreamEntity::Source& s = sources[i % sources.size()];
    SCOPED_TRACE(i);
    static constexpr size_t kLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};
    ASSERT_EQ(p.data.size(), kLength[s.type]);
    EXPECT_EQ(p.data[1], s.option);
    // 0x40 is the stream bit of the index byte, the same bit the later filter tests with
    // kIndexStream.
    EXPECT_EQ(p.data[2], 0x40);
    EXPECT_EQ(p.data[3], s.type);
    if (s.type >= 5) {
      EXPECT_EQ(p.data[4], s.subindex);
    }
    EXPECT_EQ(p.data.back(), 0);
    EXPECT_EQ(p.data[p.data.size() - 2], uint8_t(i / sources.size())) << "each source counts up";
  }

  to_module(m, request(0x82, {kAddress, 3, 0xFF, 0}));
  to_module(m, request(0x41));
  std::vector<Packet> answers;  // samples of a round already under way may still come
  for (const Packet& p : read_packets(m, 1000, 300))
    if (!(p.data.size() > 2 && (p.data[2] & wire::kIndexStream))) answers.push_back(p);
  EXPECT_EQ(answers, std::vector<Packet>({{kAddress, {0x5D, 0xC2, 0x00}}, {kAddress, {0x5D, 0x01, 0x00, 0x00}}}));
  EXPECT_TRUE(read_packets(m, 1, 100).empty()) << "no samples after the last unsubscription";

  // Another module's key is refused.
  to_module(m, request(0x81, {8, 3, 22, 0}));
  EXPECT_EQ(read_packets(m, 1, 1000), std::vector<Packet>({{kAddress, {0x5D, 0xC1, 0x80, wire::kErrParam}}}));
}

TEST(StreamEntity, ShortSampleFaultCutsTheNthSample) {
  SimModule m(config());
  StreamEntity streams(m, 2000);
  StreamFaults f;
  // With nth = 3, the third sample, got[3] after the answer at got[0], must be one byte short: 16
  // instead of 17.
  f.short_sample.nth = 3;
  streams.set_faults(f);
  to_module(m, request(0x81, {kAddress, 3, 22, 0}));
  const std::vector<Packet> got = read_packets(m, 6, 2000);
  ASSERT_GE(got.size(), 6u);  // the answer, then samples (a batch may bring more)
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(got[i].data.size(), i == 3 ? 16u : 17u) << i;
}

}  // namespace
}  // namespace qvsim
