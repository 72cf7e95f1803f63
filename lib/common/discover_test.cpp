/*
 * Tests the discovery reporter, the interface-list helpers and enumeration for transports that
 * have no discovery. Each test drives an aDiscoveryReporter with sRecord as its callback. Calls
 * keeps every spec the reporter passed on, so a test can compare the reporter's own count with
 * what the callback really saw. Calls can also make one chosen call end the reporting, or mark
 * every report as not found.
 */
#include "common/discover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Calls records every spec handed to sRecord. stopAfter makes the Nth call (counted from 1) return
// false. count is the value sRecord writes to *found on each call.
struct Calls {
  std::vector<linkSpec> specs;
  int stopAfter = -1;  // return false on this call (1-based); -1 never
  bool count = true;
};

// sRecord returns false once the number of recorded specs reaches stopAfter. With stopAfter 1, the
// first call pushes a spec, the size becomes 1, and 1 < 1 fails.
bool sRecord(const linkSpec* spec, bool* found, void* reference) {
  auto* c = static_cast<Calls*>(reference);
  c->specs.push_back(*spec);
  *found = c->count;
  return c->stopAfter < 0 || static_cast<int>(c->specs.size()) < c->stopAfter;
}

// sSpec starts from a value-initialised spec, so the bytes its type does not use are zero. The
// address comes from inet_addr, which gives network byte order.
linkSpec sSpec(linkType type, uint32_t serial, const char* ip = "127.0.0.1") {
  linkSpec s{};
  s.type = type;
  s.serial_num = serial;
  s.t.ip.ip_address = inet_addr(ip);
  return s;
}

// After the callback has returned false once, report and reportOnce return false and never call it
// again. So one spec is recorded and counted.
TEST(DiscoveryReporter, CallbackStop_EndsReportingAtOnce) {
  Calls calls;
  calls.stopAfter = 1;
  aDiscoveryReporter r(sRecord, &calls);
  EXPECT_FALSE(r.report(sSpec(TCPIP, 1)));
  EXPECT_FALSE(r.report(sSpec(TCPIP, 2)));
  EXPECT_FALSE(r.reportOnce(sSpec(TCPIP, 3)));
  EXPECT_TRUE(r.stopped());
  EXPECT_EQ(1u, calls.specs.size());
  EXPECT_EQ(1, r.count());
}

// A callback that sets *found to false still lets reporting go on (report returns true), but the
// report is not counted.
TEST(DiscoveryReporter, NotFound_IsNotCounted) {
  Calls calls;
  calls.count = false;
  aDiscoveryReporter r(sRecord, &calls);
  EXPECT_TRUE(r.report(sSpec(USB, 1)));
  EXPECT_EQ(0, r.count());
  EXPECT_EQ(1u, calls.specs.size());
}

// A NIMBEX serial is a repeat even when it comes from another address. A TCPIP answer with the
// same serial and address is also a repeat. Serial 0 at two addresses counts as two modules. The
// third reportOnce repeats the first spec, so it never adds a report.
TEST(DiscoveryReporter, RepeatedAnswers_AreReportedOnce) {
  struct Case {
    const char* what;
    linkSpec first, second;
    size_t reports;
  } cases[] = {
      {"server repeating itself", sSpec(NIMBEX, 7), sSpec(NIMBEX, 7), 1},
      {"server serial seen at another address", sSpec(NIMBEX, 7), sSpec(NIMBEX, 7, "192.0.2.1"), 1},
      {"module answering twice", sSpec(TCPIP, 7, "192.0.2.2"), sSpec(TCPIP, 7, "192.0.2.2"), 1},
      {"two unconfigured modules", sSpec(TCPIP, 0, "192.0.2.2"), sSpec(TCPIP, 0, "192.0.2.3"), 2},
      {"two servers", sSpec(NIMBEX, 7), sSpec(NIMBEX, 8), 2},
  };
  for (const Case& c : cases) {
    Calls calls;
    aDiscoveryReporter r(sRecord, &calls);
    r.reportOnce(c.first);
    r.reportOnce(c.second);
    r.reportOnce(c.first);
    EXPECT_EQ(c.reports, calls.specs.size()) << c.what;
    EXPECT_EQ(c.reports, r.count()) << c.what;
  }
}

// All 300 distinct TCPIP serials are accepted, yet the count saturates at 255.
TEST(DiscoveryReporter, ManyModules_CountStopsAt255InsteadOfWrapping) {
  aDiscoveryReporter r(nullptr, nullptr);  // null callback counts everything
  for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(r.report(sSpec(TCPIP, i)));
  EXPECT_EQ(255, r.count());
}

TEST(DiscoveryInterfaces, SendList_SkipsZeroLoopbackAndRepeats) {
  const uint32_t all[] = {0, inet_addr("127.0.0.1"), inet_addr("192.0.2.1"), inet_addr("10.1.2.3"),
                          inet_addr("192.0.2.1"), inet_addr("127.0.0.2")};
  uint32_t out[8];
  ASSERT_EQ(3, aDiscovery_SendInterfaces(all, 6, out, 8));
  EXPECT_EQ(inet_addr("192.0.2.1"), out[0]);
  EXPECT_EQ(inet_addr("10.1.2.3"), out[1]);
  EXPECT_EQ(inet_addr("127.0.0.2"), out[2]);
  EXPECT_EQ(1, aDiscovery_SendInterfaces(all, 6, out, 1));
  EXPECT_EQ(0, aDiscovery_SendInterfaces(all, 2, out, 8));
  EXPECT_EQ(0, aDiscovery_SendInterfaces(nullptr, 6, out, 8));
}

// A 15-byte buffer is refused and left unwritten, because the longest dotted text (15 characters)
// needs 16 bytes with its terminator. The result is the length of the text, 9 for 192.0.2.1.
TEST(DiscoveryInterfaces, Convert_RefusesSmallBuffersAndWritesDottedText) {
  char text[32];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(0, aDiscovery_ConvertIPv4Interface(inet_addr("192.0.2.1"), text, 15));
  EXPECT_EQ('x', text[0]) << "a buffer too small was written";
  EXPECT_EQ(9, aDiscovery_ConvertIPv4Interface(inet_addr("192.0.2.1"), text, 16));
  EXPECT_STREQ("192.0.2.1", text);
  EXPECT_EQ(15, aDiscovery_ConvertIPv4Interface(inet_addr("255.255.255.255"), text, 16));
  EXPECT_STREQ("255.255.255.255", text);
  EXPECT_EQ(0, aDiscovery_ConvertIPv4Interface(1, nullptr, 16));
}

// A null list or zero capacity returns 0 and leaves the caller's array as it was.
TEST(DiscoveryInterfaces, List_NullOrEmptyCapacityStoresNothing) {
  uint32_t list[2] = {7, 7};
  EXPECT_EQ(0, aDiscovery_GetIPv4Interfaces(nullptr, 2));
  EXPECT_EQ(0, aDiscovery_GetIPv4Interfaces(list, 0));
  EXPECT_EQ(7u, list[0]);
}

// INVALID, SERIAL and an out-of-range value 9 find nothing, never invoke the callback, and give no
// first module.
TEST(DiscoveryEnumerate, TransportsWithoutDiscovery_FindNothing) {
  for (linkType t : {INVALID, SERIAL, static_cast<linkType>(9)}) {
    Calls calls;
    EXPECT_EQ(0, aDiscovery_EnumerateModules(t, sRecord, &calls, 0)) << t;
    EXPECT_TRUE(calls.specs.empty()) << t;
    EXPECT_EQ(nullptr, aDiscovery_FindFirstModule(t, 0)) << t;
  }
}

}  // namespace
