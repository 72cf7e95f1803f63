/*
 * Tests the discovery wire format byte by byte: request and probe bytes, answer decoding and its
 * short-answer rules, the beacon filter, and linkSpec wire round trips. Buffers are pre-filled
 * with marker bytes (0xEE, 0x5A, 'A'), so a test can tell bytes a function wrote from bytes it
 * left alone. Expected byte arrays spell out the little-endian order of each field.
 */
#include "link/aDiscoveryWire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Pre-filling with 0xEE proves the encoder clears all 16 bytes. A 15-byte length, or a first byte
// of 2, is refused.
TEST(DiscoveryRequest, Bytes_AreOneThenFifteenZeros) {
  uint8_t r[aDISCOVERY_REQUEST_SIZE];
  std::memset(r, 0xEE, sizeof r);
  aDiscovery_EncodeRequest(r);
  const uint8_t want[16] = {1};
  EXPECT_EQ(0, std::memcmp(r, want, sizeof r));
  EXPECT_TRUE(aDiscovery_IsRequest(r, sizeof r));
  EXPECT_FALSE(aDiscovery_IsRequest(r, 15));
  r[0] = 2;
  EXPECT_FALSE(aDiscovery_IsRequest(r, sizeof r));
}

// A real answer: address 0x12, port 0x3456, serial 0x40F5849A, model 0x11.
const std::vector<uint8_t> kAnswer = {0x00, 0x12, 0x56, 0x34, 0x9A, 0x84, 0xF5, 0x40,
                                      0xEE, 0xEE, 0xEE, 0xEE, 0x11, 0xEE, 0xEE, 0xEE};

// From kAnswer, port bytes 56 34 give 0x3456 and serial bytes 9A 84 F5 40 give 0x40F5849A. The
// 0xEE filler bytes are ignored. The answer is then encoded from the same values and decoded
// again, and it must give a byte-identical spec.
TEST(DiscoveryAnswer, Fields_AreLittleEndianAndSenderIsTheAddress) {
  const uint32_t sender = inet_addr("192.0.2.7");
  linkSpec s;
  ASSERT_TRUE(aDiscovery_DecodeAnswer(kAnswer.data(), kAnswer.size(), sender, &s));
  EXPECT_EQ(TCPIP, s.type);
  EXPECT_EQ(0x40F5849Au, s.serial_num);
  EXPECT_EQ(0x40F5849Au, s.router_serial_num);
  EXPECT_EQ(0x12u, s.module);
  EXPECT_EQ(0x12u, s.router);
  EXPECT_EQ(0x11u, s.model);
  EXPECT_EQ(sender, s.t.ip.ip_address);
  EXPECT_EQ(0x3456u, s.t.ip.ip_port);
  // Bytes a TCPIP spec does not use stay zero.
  const auto* raw = reinterpret_cast<const uint8_t*>(&s);
  // Bytes from offset 32 on must be zero. The six header fields (24 bytes) and the address and
  // port (8 bytes) end at 32.
  for (size_t i = 32; i < sizeof s; ++i) ASSERT_EQ(0, raw[i]) << i;

  uint8_t encoded[aDISCOVERY_ANSWER_SIZE];
  aDiscovery_EncodeAnswer(encoded, 0x12, 0x3456, 0x40F5849A, 0x11);
  linkSpec again;
  ASSERT_TRUE(aDiscovery_DecodeAnswer(encoded, sizeof encoded, sender, &again));
  EXPECT_EQ(0, std::memcmp(&s, &again, sizeof s));
}

// At 13 bytes, byte 12 is present, so the model is 0x11. At 12 or 8 bytes it is missing, so the
// model is 255. At 7 bytes the answer is below the minimum and refused.
TEST(DiscoveryAnswer, ShortAnswers_GiveModel255OrAreRefused) {
  struct Case {
    size_t length;
    bool accepted;
    uint32_t model;
  } cases[] = {
      {16, true, 0x11}, {13, true, 0x11}, {12, true, 255}, {8, true, 255}, {7, false, 0}, {0, false, 0},
  };
  for (const Case& c : cases) {
    linkSpec s;
    // The 0x5A fill lets a refused decode show that it left the spec unwritten.
    std::memset(&s, 0x5A, sizeof s);
    bool ok = aDiscovery_DecodeAnswer(kAnswer.data(), c.length, 1, &s);
    EXPECT_EQ(c.accepted, ok) << c.length;
    if (ok) {
      EXPECT_EQ(c.model, s.model) << c.length;
      EXPECT_EQ(0x40F5849Au, s.serial_num) << c.length;
    } else {
      EXPECT_EQ(0x5A5A5A5Au, s.serial_num) << "a refused answer left the linkSpec alone";
    }
  }
  linkSpec s;
  EXPECT_FALSE(aDiscovery_DecodeAnswer(nullptr, 16, 1, &s));
  EXPECT_FALSE(aDiscovery_DecodeAnswer(kAnswer.data(), 16, 1, nullptr));
}

// The value 0xABCDDCBA written little-endian is BA DC CD AB. The byte-swapped form and a 5-byte
// length are both refused.
TEST(DiscoveryProbe, Request_IsTheValueLittleEndian) {
  uint8_t r[aNIMBEX_PROBE_REQUEST_SIZE];
  aDiscovery_EncodeProbeRequest(r);
  const uint8_t want[4] = {0xBA, 0xDC, 0xCD, 0xAB};
  EXPECT_EQ(0, std::memcmp(r, want, 4));
  EXPECT_TRUE(aDiscovery_IsProbeRequest(r, 4));
  EXPECT_FALSE(aDiscovery_IsProbeRequest(r, 5));
  const uint8_t swapped[4] = {0xAB, 0xCD, 0xDC, 0xBA};
  EXPECT_FALSE(aDiscovery_IsProbeRequest(swapped, 4));
}

// The filter size counts no terminator. A 19-byte prefix, or a different case in the first letter,
// is refused.
TEST(DiscoveryBeacon, Filter_IsTwentyBytesWithoutTerminator) {
  EXPECT_EQ(20u, DISCOVERY_BEACON_FILTER_SIZE);
  EXPECT_TRUE(aDiscovery_IsBeaconRequest(reinterpret_cast<const uint8_t*>("Quorvanta2-Discovery"), 20));
  EXPECT_FALSE(aDiscovery_IsBeaconRequest(reinterpret_cast<const uint8_t*>("Quorvanta2-Discover"), 19));
  EXPECT_FALSE(aDiscovery_IsBeaconRequest(reinterpret_cast<const uint8_t*>("quorvanta2-Discovery"), 20));
}

// A NIMBEX spec on loopback with port 0xC350 (50000). Its module and router fields stay zero.
linkSpec sServerSpec() {
  linkSpec s{};
  s.type = NIMBEX;
  s.serial_num = 0x40F5849A;
  s.model = 0x13;
  s.t.ip.ip_address = inet_addr("127.0.0.1");
  s.t.ip.ip_port = 0xC350;
  return s;
}

TEST(DiscoverySpecWire, ServerSpec_HasLittleEndianFieldsAndAddressInNetworkOrder) {
  linkSpec s = sServerSpec();
  uint8_t w[aLINKSPEC_WIRE_SIZE];
  aDiscovery_SpecToWire(&s, w);
  // The expected header is type 4, the serial little-endian, three zero fields, model 0x13, the
  // address bytes 127 0 0 1 as held, and the port as 50 C3.
  const uint8_t head[32] = {4, 0, 0, 0, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0x13, 0, 0, 0, 127, 0, 0, 1, 0x50, 0xC3, 0, 0};
  EXPECT_EQ(0, std::memcmp(w, head, sizeof head));
  for (size_t i = 32; i < sizeof w; ++i) ASSERT_EQ(0, w[i]) << i;

  linkSpec back;
  ASSERT_TRUE(aDiscovery_SpecFromWire(w, sizeof w, &back));
  EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}

TEST(DiscoverySpecWire, WrongLength_IsNotASpec) {
  // The array has 129 bytes, so a length of 129 stays in bounds. Lengths 0, 127 and 129 are
  // refused and leave s unchanged.
  uint8_t w[aLINKSPEC_WIRE_SIZE + 1] = {4};
  linkSpec s = sServerSpec();
  for (size_t length : {size_t{0}, size_t{127}, size_t{129}}) {
    EXPECT_FALSE(aDiscovery_SpecFromWire(w, length, &s)) << length;
    EXPECT_EQ(0x40F5849Au, s.serial_num);
  }
}

// Only the first 4 bytes are reset, to SERIAL little-endian. The 100-byte name area stays all 'A'
// with no terminator, and decoding cuts it to 99 characters.
TEST(DiscoverySpecWire, UnterminatedSerialName_IsCutToFit) {
  uint8_t w[aLINKSPEC_WIRE_SIZE];
  std::memset(w, 'A', sizeof w);
  w[0] = SERIAL;
  w[1] = w[2] = w[3] = 0;
  linkSpec s;
  ASSERT_TRUE(aDiscovery_SpecFromWire(w, sizeof w, &s));
  EXPECT_EQ(sizeof s.t.serial.port - 1, std::strlen(s.t.serial.port));
}

}  // namespace
