// Store slots and factory data through Link, against the simulated module's
// stores and factory records over TCP.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "objects/Link.h"
#include "sim/modsim/StorageEntities.h"
#include "testing/objects_sim.h"

namespace {

using namespace qvtest;
using qvsim::FactoryEntity;
using qvsim::StoreEntity;

Bytes Pattern(size_t n, uint8_t start = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

class LinkStorageTest : public SimModuleTest {
 protected:
  void SetUp() override {
    Start();
    // Store 0 has slots of 64 and 30 bytes and store 2 one slot of 100 bytes, as the first test
    // reads back; store 1 is absent, so it answers aErrNotFound.
    stores = std::make_unique<StoreEntity>(*sim, StoreEntity::Layout{{0, {64, 30}}, {2, {100}}});
    factory = std::make_unique<FactoryEntity>(*sim, FactoryEntity::default_data(kSimSerial, 0x12));
  }
  void TearDown() override {
    // The Module and server go first, then the entities hooked into the simulator, then the base
    // fixture.
    module.reset();
    server.reset();
    stores.reset();
    factory.reset();
    SimModuleTest::TearDown();
  }
  // Valid only while the fixture's Module exists; a Module that is disconnected but not reset
  // still hands out its Link.
  Link& link() { return *module->getLink(); }

  std::unique_ptr<StoreEntity> stores;
  std::unique_ptr<FactoryEntity> factory;
};

TEST_F(LinkStorageTest, CapacityAndSizeOrTheModulesError) {
  ASSERT_TRUE(stores->set_slot(0, 1, Pattern(30)));
  uint16_t v = 0;
  EXPECT_EQ(link().storeSlotCapacity(kSimAddress, 0, 0, &v), aErrNone);
  EXPECT_EQ(v, 64);
  EXPECT_EQ(link().storeSlotSize(kSimAddress, 0, 1, &v), aErrNone);
  EXPECT_EQ(v, 30);
  EXPECT_EQ(link().storeSlotCapacity(kSimAddress, 2, 0, &v), aErrNone);
  EXPECT_EQ(v, 100);
  // A store missing from the layout gives aErrNotFound here, but aErrMedia from loadStoreSlot
  // below.
  EXPECT_EQ(link().storeSlotCapacity(kSimAddress, 1, 0, &v), aErrNotFound);
  EXPECT_EQ(link().storeSlotSize(kSimAddress, 0, 7, &v), aErrNotFound);
  // A null result pointer is refused with aErrParam.
  EXPECT_EQ(link().storeSlotSize(kSimAddress, 0, 0, nullptr), aErrParam);
}

TEST_F(LinkStorageTest, LoadSendsPiecesOfAtMost25AndClosesTheSlot) {
  const Bytes data = Pattern(60);
  ASSERT_EQ(link().loadStoreSlot(kSimAddress, 0, 0, data.data(), data.size()), aErrNone);
  // 60 bytes go as 25 + 25 + 10; no open handle afterwards means the load closed the slot.
  EXPECT_EQ(stores->write_pieces(), std::vector<size_t>({25, 25, 10}));
  EXPECT_EQ(stores->slot(0, 0), data);
  EXPECT_EQ(stores->open_handles(), 0u);

  // More than the slot takes: the module's error, slot closed.
  const Bytes big = Pattern(70);
  // 70 bytes exceed slot 0's capacity of 64; the module's aErrSize is passed through and the slot
  // still ends closed.
  EXPECT_EQ(link().loadStoreSlot(kSimAddress, 0, 0, big.data(), big.size()), aErrSize);
  EXPECT_EQ(stores->open_handles(), 0u);
  EXPECT_EQ(link().loadStoreSlot(kSimAddress, 9, 0, data.data(), data.size()), aErrMedia);
}

TEST_F(LinkStorageTest, ALoadPieceWithAWrongOrMissingAcknowledgementFailsWithTheSlotClosed) {
  struct Case {
    const char* what;
    qvsim::StoreFaults faults;
    aErr result;
  };
  qvsim::StoreFaults wrongSum, silent;
  // nth = 2 faults the second 25-byte piece: a wrong sum in its acknowledgement gives aErrIO, no
  // acknowledgement gives aErrTimeout.
  wrongSum.wrong_sum.nth = 2;
  silent.silent_piece.nth = 2;
  for (const Case& c : {Case{"wrong sum", wrongSum, aErrIO}, Case{"no reply", silent, aErrTimeout}}) {
    SCOPED_TRACE(c.what);
    stores->set_faults(c.faults);
    const Bytes data = Pattern(60);
    EXPECT_EQ(link().loadStoreSlot(kSimAddress, 0, 0, data.data(), data.size()), c.result);
    // Both faults leave 50 bytes, the first two pieces, so the faulted piece is stored and the
    // load stops before the third.
    EXPECT_EQ(stores->slot(0, 0).size(), 50u) << "stopped after the second piece";
    EXPECT_EQ(stores->open_handles(), 0u);
  }
}

TEST_F(LinkStorageTest, UnloadStopsAtTheCapacityAndSaysSo) {
  const Bytes data = Pattern(30, 100);
  ASSERT_TRUE(stores->set_slot(0, 1, data));
  struct Case {
    size_t capacity;
    aErr result;
    size_t length;
  };
  // The slot holds 30 bytes: capacity 10 copies 10 and reports aErrOverrun, 30 fits exactly, and
  // 200 still yields only 30.
  for (const Case& c : {Case{10, aErrOverrun, 10}, Case{30, aErrNone, 30}, Case{200, aErrNone, 30}}) {
    SCOPED_TRACE(c.capacity);
    // Exactly the capacity, so a write past it shows under ASan.
    std::vector<uint8_t> buffer(c.capacity);
    size_t length = 0;
    EXPECT_EQ(link().unloadStoreSlot(kSimAddress, 0, 1, buffer.data(), buffer.size(), &length), c.result);
    EXPECT_EQ(length, c.length);
    // Only the first length bytes are compared against the start of the slot data.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(length)), Bytes(data.begin(), data.begin() + long(c.length)));
    EXPECT_EQ(stores->open_handles(), 0u);
  }
  size_t length = 0;
  uint8_t buffer[4];
  EXPECT_EQ(link().unloadStoreSlot(kSimAddress, 0, 9, buffer, sizeof buffer, &length), aErrNotFound);
}

TEST_F(LinkStorageTest, FactoryDataReadsWhileRepliesAreFull) {
  struct Case {
    uint8_t kind;
    size_t requests;  // 26 bytes per full reply, the last one short
  };
  // Reading goes on while each reply is full (26 bytes); a 60-byte record, for example, comes as
  // 26, 26 and a short 8.
  for (const Case& c : {Case{0, 1}, Case{1, 3}, Case{2, 3}}) {
    SCOPED_TRACE(int(c.kind));
    const Bytes expected = factory->data(c.kind);
    std::vector<uint8_t> buffer(expected.size());
    size_t length = 0;
    ASSERT_EQ(link().getFactoryData(kSimAddress, c.kind, buffer.data(), buffer.size(), &length), aErrNone);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(length)), expected);
    EXPECT_EQ(factory->read_requests(), c.requests);
  }
  uint8_t small[20];
  size_t length = 0;
  // Kind 2 does not fit into 20 bytes, giving aErrOverrun; a kind with no record gives
  // aErrNotFound.
  EXPECT_EQ(link().getFactoryData(kSimAddress, 2, small, sizeof small, &length), aErrOverrun);
  EXPECT_EQ(link().getFactoryData(kSimAddress, 9, small, sizeof small, &length), aErrNotFound);
}

TEST_F(LinkStorageTest, FactoryDataStopsAfterTheFirstShortReply) {
  qvsim::FactoryFaults f;
  // nth = 1 makes the very first reply short; the read takes its 10 bytes as the whole record and
  // sends no second request.
  f.short_reply.nth = 1;
  factory->set_faults(f);
  uint8_t buffer[100];
  size_t length = 0;
  ASSERT_EQ(link().getFactoryData(kSimAddress, 2, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(factory->read_requests(), 1u);
}

TEST_F(LinkStorageTest, FactoryDataWrittenIsReadBack) {
  // 0 is empty, 26 is exactly one full reply and 60 spans three; length starts at 99 so a value
  // left unwritten would show.
  for (size_t n : {size_t(0), size_t(26), size_t(60)}) {
    SCOPED_TRACE(n);
    const Bytes data = Pattern(n, 40);
    ASSERT_EQ(link().setFactoryData(kSimAddress, 5, data.data(), data.size()), aErrNone);
    EXPECT_EQ(factory->data(5), data);
    std::vector<uint8_t> buffer(64);
    size_t length = 99;
    ASSERT_EQ(link().getFactoryData(kSimAddress, 5, buffer.data(), buffer.size(), &length), aErrNone);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(length)), data);
  }
  // Kind 16 with null data and zero length is expected to give aErrParam.
  EXPECT_EQ(link().setFactoryData(kSimAddress, 16, nullptr, 0), aErrParam);
}

TEST_F(LinkStorageTest, NotConnectedGivesConnection) {
  // Only the link is disconnected; the Module stays, so link() below still points at a valid Link.
  module->disconnect();
  uint16_t v = 0;
  uint8_t b[4];
  size_t length = 0;
  EXPECT_EQ(link().storeSlotSize(kSimAddress, 0, 0, &v), aErrConnection);
  EXPECT_EQ(link().unloadStoreSlot(kSimAddress, 0, 0, b, sizeof b, &length), aErrConnection);
  EXPECT_EQ(link().getFactoryData(kSimAddress, 0, b, sizeof b, &length), aErrConnection);
  EXPECT_EQ(link().enableStream(kSimAddress, 3, 22, 0, true), aErrConnection);
}

}  // namespace
