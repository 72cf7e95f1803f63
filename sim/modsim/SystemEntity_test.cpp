/*
 * Drives SystemEntity through handle with raw request bytes and compares the reply bytes. In
 * requests, 0x40 or 0x80 on the option byte asks for a get or a set, and 0x20 on the index byte is
 * the host bit. Replies drop the host bit and answer a set with 0xC0 on the option. The fixture
 * starts with LED 0, a serial number and the two-byte name ab, and one() expects exactly one reply
 * packet.
 */
#include "sim/modsim/SystemEntity.h"

#include <gtest/gtest.h>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

using namespace wire;

class System : public testing::Test {
 protected:
  System() : e({{kSysLED, 0}, {kSysSerialNumber, 0x40F5849A}}, {{kSysName, Bytes{'a', 'b'}}}) {}

  std::vector<Bytes> req(const Bytes& data, uint64_t now = 0) {
    return e.handle(data.data(), data.size(), now, &action);
  }
  // Returning empty bytes when there is no reply makes the comparison fail instead of indexing an
  // empty vector.
  Bytes one(const Bytes& data) {
    auto r = req(data);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Bytes{} : r[0];
  }

  SystemEntity e;
  SystemEntity::Action action = SystemEntity::Action::None;
};

// Every writable number, set then read back, must come back with the width
// the option has on the wire.
TEST_F(System, EveryWritableNumber_SetThenGetRoundTrips) {
  int checked = 0;
  for (const OptionInfo& o : system_options()) {
    if (!(o.access & kWrite) || o.type == ValueType::Block) continue;
    const uint8_t opt = o.option;
    if (o.type == ValueType::U8) {
      EXPECT_EQ(one({3, uint8_t(0x80 | opt), 0x20, 0xA5}), (Bytes{3, uint8_t(0xC0 | opt), 0}));
      // Write-only options are only set, because reading them back would be a mode error.
      if (!(o.access & kRead)) continue;
      EXPECT_EQ(one({3, uint8_t(0x40 | opt), 0x20}), (Bytes{3, opt, 0, 0xA5})) << int(opt);
    } else {
      EXPECT_EQ(one({3, uint8_t(0x80 | opt), 0x20, 0x81, 0x02, 0x03, 0xF4}),
                (Bytes{3, uint8_t(0xC0 | opt), 0}));
      EXPECT_EQ(one({3, uint8_t(0x40 | opt), 0x20}), (Bytes{3, opt, 0, 0x81, 0x02, 0x03, 0xF4}))
          << int(opt);
    }
    ++checked;
  }
  // The lower bound keeps the test from passing when the table yields few or no writable numbers.
  EXPECT_GE(checked, 9);
}

struct ErrCase {
  const char* name;
  Bytes in;
  Bytes out;
};

// Test names carry the case name, not the parameter's bytes.
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

// This combines the fixture with the case list, so each case runs on a fresh entity.
class SystemErrors : public System, public testing::WithParamInterface<ErrCase> {};

TEST_P(SystemErrors, ErrorReplyMatchesTheRequestForm) { EXPECT_EQ(one(GetParam().in), GetParam().out); }

// Each case gives a request and the single reply expected, and its name says which check should
// fire. For example, index 0x21 asks for entity 1. A 3-byte configuration block with sequence 0
// ends at once, and its length is not a multiple of 4.
INSTANTIATE_TEST_SUITE_P(
    SystemEntity, SystemErrors,
    testing::Values(
        ErrCase{"SetOfReadOnly_Permission", {3, 0x89, 0x20, 0, 0, 0, 1}, {3, 0xC9, 0x80, kErrPermission}},
        ErrCase{"GetOfCall_Mode", {3, 0x4A, 0x20}, {3, 0x0A, 0x80, kErrMode}},
        ErrCase{"GetOfWriteOnly_Mode", {3, 0x54, 0x20}, {3, 0x14, 0x80, kErrMode}},
        ErrCase{"GetAndSetBits_Mode", {3, 0xC4, 0x20}, {3, 0xC4, 0x80, kErrMode}},
        ErrCase{"NeitherBit_Mode", {3, 0x04, 0x20}, {3, 0x04, 0x80, kErrMode}},
        ErrCase{"MissingHostBit_Packet", {3, 0x49, 0x00}, {3, 0x09, 0x80, kErrPacket}},
        ErrCase{"EntityIndexOne_InvalidEntity", {3, 0x49, 0x21}, {3, 0x09, 0x81, kErrInvalidEntity}},
        ErrCase{"UnknownOption_InvalidOption", {3, 0x45, 0x20}, {3, 0x05, 0x80, kErrInvalidOption}},
        ErrCase{"ByteSetWithFourBytes_Size", {3, 0x84, 0x20, 0, 0, 0, 1}, {3, 0xC4, 0x80, kErrSize}},
        ErrCase{"WordSetWithOneByte_Size", {3, 0xA2, 0x20, 1}, {3, 0xE2, 0x80, kErrSize}},
        ErrCase{"CallWithValue_Size", {3, 0x8A, 0x20, 1}, {3, 0xCA, 0x80, kErrSize}},
        ErrCase{"TwoByteRequest_ShortCommand", {3, 0x49}, {3, 0x09, 0x80, kErrShortCommand}},
        ErrCase{"ConfigBlockNotWords_Size", {3, 0x9F, 0x20, 1, 2, 3, 0x00}, {3, 0xDF, 0x80, kErrSize}},
        ErrCase{"BlockStartsAtSequenceOne_Packet", {3, 0xA0, 0x20, 'x', 0x01}, {3, 0xE0, 0x80, kErrPacket}}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes block_packet(uint8_t opt_byte, const Bytes& chunk, uint8_t seq) {
  Bytes p{3, opt_byte, 0x20};
  p.insert(p.end(), chunk.begin(), chunk.end());
  p.push_back(seq);
  return p;
}

// 50 bytes go in as 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02, so only the last packet
// is answered. Reading back gives two 28-byte packets (3 header bytes, 24 data bytes, sequence
// byte) and then the 2-byte rest.
TEST_F(System, FiftyByteName_AckedOnceAfterLastPacket_ReadBackInThreePackets) {
  Bytes name(50);
  for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('A' + i % 26);
  EXPECT_TRUE(req(block_packet(0xA0, Bytes(name.begin(), name.begin() + 24), 0x80)).empty());
  EXPECT_TRUE(req(block_packet(0xA0, Bytes(name.begin() + 24, name.begin() + 48), 0x81)).empty());
  EXPECT_EQ(req(block_packet(0xA0, Bytes(name.begin() + 48, name.end()), 0x02)),
            (std::vector<Bytes>{{3, 0xE0, 0}}));
  EXPECT_EQ(e.block(kSysName), name);

  auto r = req({3, 0x60, 0x20});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].size(), 28u);
  EXPECT_EQ(r[0].back(), 0x80);
  EXPECT_EQ(r[1].size(), 28u);
  EXPECT_EQ(r[1].back(), 0x81);
  EXPECT_EQ(r[2], (Bytes{3, 32, 0, name[48], name[49], 0x02}));
}

// Setting an empty block is a lone sequence byte 0, and the get answers with a packet holding just
// sequence 0.
TEST_F(System, EmptyBlock_OnePacketWithOnlySequenceByte) {
  EXPECT_EQ(req({3, 0xA0, 0x20, 0x00}), (std::vector<Bytes>{{3, 0xE0, 0}}));
  EXPECT_EQ(req({3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0, 0x00}}));
}

TEST_F(System, BlockBeyondCapacity_SizeErrorAndOldValueKept) {
  Bytes chunk(24, 'z');
  std::vector<Bytes> r;
  // The loop stops at the first reply. The 24-byte chunks pass 256 on the eleventh packet, at 264
  // bytes.
  for (uint8_t seq = 0; seq < 20 && r.empty(); ++seq) r = req(block_packet(0xA0, chunk, uint8_t(0x80 | seq)));
  EXPECT_EQ(r, (std::vector<Bytes>{{3, 0xE0, 0x80, kErrSize}}));
  EXPECT_EQ(e.block(kSysName), (Bytes{'a', 'b'}));
}

TEST_F(System, ResetRestoresSaved_FactoryResetRestoresDefaults) {
  // LED 1 is saved and LED 2 is set afterwards. Reset returns the LED to 1, and the device factory
  // reset returns it to the constructor's 0.
  one({3, 0x84, 0x20, 1});
  one({3, 0x8A, 0x20});  // save
  one({3, 0x84, 0x20, 2});
  EXPECT_EQ(one({3, 0x8B, 0x20}), (Bytes{3, 0xCB, 0}));
  EXPECT_EQ(action, SystemEntity::Action::Reset);
  EXPECT_EQ(e.value(kSysLED), 1u);
  one({3, 0xA5, 0x20});  // device factory reset
  EXPECT_EQ(e.value(kSysLED), 0u);
}

TEST_F(System, Uptime_SecondsSinceBoot) {
  e.set_boot_time(1000);
  // Boot at 1000 ms and a request at 6500 ms give 5.5 s, which is sent as 5.
  auto r = req({3, 0x56, 0x20}, 6500);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Bytes{3, 22, 0, 0, 0, 0, 5}));
}

}  // namespace
// A recovery loader reports its chip's identifier words on option 39 by
// subindex; a module without them does not know the option at all.
TEST_F(System, IdentifierOption_AnsweredBySubindexOnlyWhenConfigured) {
  // Without identifier words, option 39 is unknown: error 29 with the error bit on the index.
  EXPECT_EQ(one({3, 0x40 | 39, 0x20, 0}), (Bytes{3, 39, 0x80, 29})) << "unconfigured module answered 39";
  e.set_identifier({0x11, 0x22, 0x33, 0xACFAECEA});
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{3, 0x40 | 39, 0x20, 0}, {3, 39, 0, 0, 0, 0, 0x11}},
      {{3, 0x40 | 39, 0x20, 3}, {3, 39, 0, 0xAC, 0xFA, 0xEC, 0xEA}},
      {{3, 0x40 | 39, 0x20, 4}, {3, 39, 0x80, 26}},
      {{3, 0x40 | 39, 0x20}, {3, 39, 0x80, 27}},
      {{3, 0x80 | 39, 0x20, 0, 0, 0, 0, 1}, {3, 0xC0 | 39, 0x80, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.in), c.out) << int(c.in.size()) << " bytes, last " << int(c.in.back());
}

}  // namespace qvsim
