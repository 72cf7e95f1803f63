/*
 * Tests the packet log through its public calls: eviction order across ring sizes, refusal of
 * records that can never fit, and the Get protocol for a small buffer.
 */
#include "link/aPacketDebug.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Record(uint8_t tag, size_t length) { return std::vector<uint8_t>(length, tag); }

// A 256-byte buffer takes any record, because the length byte caps a record's data at 255, so the
// loop ends only on the first error, normally aErrNotFound once the log is empty.
std::vector<std::pair<int32_t, std::vector<uint8_t>>> DrainAll(aPacketLog* log) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
  for (;;) {
    uint8_t buf[256];
    uint32_t len = sizeof buf;
    int32_t dir = 0;
    if (aPacketLog_Get(log, &dir, &len, buf) != aErrNone) break;
    out.emplace_back(dir, std::vector<uint8_t>(buf, buf + len));
  }
  return out;
}

TEST(PacketLog, Eviction_KeepsNewestRecordsThatFit) {
  struct Case {
    size_t ring;
    std::vector<size_t> lengths;   // records put, tagged 1, 2, 3, ...
    std::vector<uint8_t> kept;     // tags expected back, oldest first
  };
  // In the 40-byte case the records take 2, 2 and 39 bytes. Only 36 bytes are free, so dropping
  // one record leaves 38 free and dropping both leaves 40 free. In the 64-byte case each record
  // takes 22 bytes and at most two fit at once, so later writes wrap past the ring's end.
  const std::vector<Case> cases = {
      {100, {30, 30, 30, 30, 30}, {3, 4, 5}},  // each record takes 32 bytes
      {100, {30, 30, 30}, {1, 2, 3}},
      {100, {10, 10, 10, 70}, {2, 3, 4}},      // drops just enough for the big one
      {40, {0, 0, 37}, {3}},
      {64, {20, 20, 20, 20, 20, 20, 20}, {6, 7}},  // wraps around the ring's end
  };
  for (const auto& c : cases) {
    aPacketLog* log = aPacketLog_Create(c.ring);
    ASSERT_NE(log, nullptr);
    uint8_t tag = 1;
    for (size_t len : c.lengths) {
      auto r = Record(tag++, len);
      ASSERT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, static_cast<uint32_t>(len), r.data()), aErrNone);
    }
    std::vector<uint8_t> tags;
    size_t n = 0;
    for (auto& [dir, bytes] : DrainAll(log)) {
      EXPECT_EQ(dir, aPACKETLOG_SENT);
      // The kept records are always the last kept.size() records put, so the n-th record drained
      // is the one put at this index, and its tag is the index plus one.
      const size_t index = c.lengths.size() - c.kept.size() + n++;
      EXPECT_EQ(bytes, Record(static_cast<uint8_t>(index + 1), c.lengths[index]));
      tags.push_back(static_cast<uint8_t>(index + 1));
    }
    EXPECT_EQ(tags, c.kept) << "ring " << c.ring;
    EXPECT_EQ(aPacketLog_Used(log), 0u);
    aPacketLog_Destroy(&log);
  }
}

TEST(PacketLog, RecordsThatCanNeverFit_RefusedAndLogKept) {
  aPacketLog* log = aPacketLog_Create(300);
  auto r = Record(7, 300);
  ASSERT_EQ(aPacketLog_Put(log, aPACKETLOG_RECEIVED, 4, r.data()), aErrNone);
  // 298 + 2 equals the ring size, and Put refuses any record that is not below the ring size.
  EXPECT_EQ(aPacketLog_Put(log, 1, 298, r.data()), aErrOverrun);  // 300 bytes: not below the ring
  EXPECT_EQ(aPacketLog_Put(log, 1, 256, r.data()), aErrOverrun);  // the length byte cannot hold it
  EXPECT_EQ(aPacketLog_Put(log, 1, 4, nullptr), aErrParam);
  // Six bytes are the first record's 4 data bytes plus its 2 header bytes, so none of the refused
  // puts evicted anything.
  EXPECT_EQ(aPacketLog_Used(log), 6u);
  aPacketLog_Destroy(&log);
}

TEST(PacketLog, SmallBuffer_ReportsNeededLengthAndKeepsRecord) {
  aPacketLog* log = aPacketLog_Create(100);
  auto r = Record(5, 9);
  aPacketLog_Put(log, aPACKETLOG_RECEIVED, 9, r.data());
  uint8_t buf[16];
  uint32_t len = 4;
  int32_t dir = 0;
  // The buffer size of 4 is below the record's 9 bytes, so this Get reports 9 and leaves the
  // record for the next call.
  EXPECT_EQ(aPacketLog_Get(log, &dir, &len, buf), aErrOverrun);
  EXPECT_EQ(len, 9u);
  len = sizeof buf;
  EXPECT_EQ(aPacketLog_Get(log, &dir, &len, buf), aErrNone);
  EXPECT_EQ(dir, aPACKETLOG_RECEIVED);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(aPacketLog_Get(log, &dir, &len, buf), aErrNotFound);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrParam);
  EXPECT_EQ(aPacketLog_Create(0), nullptr);
}

}  // namespace
