/*
 * Tests discovery in two groups: the bookkeeping and address helpers, which need no network, and
 * the transports, which run only under scripts/netns-run because each fixture calls
 * QV_REQUIRE_PRIVATE_NETWORK in SetUp. Every test passes sRecord as the callback and a Calls as
 * its reference, so the test sees each spec in the order discovery reported it and decides whether
 * it is counted and when to stop. The network tests first start a qvtest::DiscoveryResponder with
 * --module, --server or --beacon options, and must wait for ready() before enumerating, or its
 * answers may not exist yet.
 */
#include "link/discover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What one enumeration handed to sRecord, plus the two settings sRecord reads back on every call.
struct Calls {
  std::vector<linkSpec> specs;
  int stopAfter = -1;  // return false on this call (1-based); -1 never
  // Written to *found, so false makes every module reach the callback but leaves the reporter's
  // count at 0.
  bool count = true;
};

// Copies the spec before anything else because it is valid only during the call. The stop check
// runs after the push: with stopAfter 1, the first call makes the size 1, and 1 < 1 is false, so
// the first call already asks to stop and is still counted.
bool sRecord(const linkSpec* spec, bool* found, void* reference) {
  auto* c = static_cast<Calls*>(reference);
  c->specs.push_back(*spec);
  *found = c->count;
  return c->stopAfter < 0 || static_cast<int>(c->specs.size()) < c->stopAfter;
}

// Zero-initialised so fields the test does not set compare equal. inet_addr gives network byte
// order, the same form discovery stores.
linkSpec sSpec(linkType type, uint32_t serial, const char* ip = "127.0.0.1") {
  linkSpec s{};
  s.type = type;
  s.serial_num = serial;
  s.t.ip.ip_address = inet_addr(ip);
  return s;
}

// Once the callback returns false, report and reportOnce both return false without calling it
// again. The count is 1 because found was set on the very call that stopped.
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

// The callback still runs and report still returns true; only the count stays at 0.
TEST(DiscoveryReporter, NotFound_IsNotCounted) {
  Calls calls;
  calls.count = false;
  aDiscoveryReporter r(sRecord, &calls);
  EXPECT_TRUE(r.report(sSpec(USB, 1)));
  EXPECT_EQ(0, r.count());
  EXPECT_EQ(1u, calls.specs.size());
}

// Each case reports first, second and then first again, so the third call must always be a repeat.
// A NIMBEX serial at another address is still a repeat because only TCPIP also compares addresses,
// while two TCPIP modules with serial 0 differ by address and both count.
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

// With a null callback every one of the 300 specs counts and report never asks to stop; the
// uint8_t count must hold at 255 rather than wrap to 44.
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

// list[0] still holding 7 shows that a zero capacity wrote nothing.
TEST(DiscoveryInterfaces, List_NullOrEmptyCapacityStoresNothing) {
  uint32_t list[2] = {7, 7};
  EXPECT_EQ(0, aDiscovery_GetIPv4Interfaces(nullptr, 2));
  EXPECT_EQ(0, aDiscovery_GetIPv4Interfaces(list, 0));
  EXPECT_EQ(7u, list[0]);
}

// INVALID, SERIAL and the unknown value 9 all fall through to "find nothing", both for the
// enumeration and for the find helper.
TEST(DiscoveryEnumerate, TransportsWithoutDiscovery_FindNothing) {
  for (linkType t : {INVALID, SERIAL, static_cast<linkType>(9)}) {
    Calls calls;
    EXPECT_EQ(0, aDiscovery_EnumerateModules(t, sRecord, &calls, 0)) << t;
    EXPECT_TRUE(calls.specs.empty()) << t;
    EXPECT_EQ(nullptr, aDiscovery_FindFirstModule(t, 0)) << t;
  }
}

}  // namespace

// ---- on the network: only inside scripts/netns-run -------------------------

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "link/zBeaconInterface.h"
#include "testing/process.h"
#include "testing/netns.h"

namespace {

using Responder = qvtest::DiscoveryResponder;

// Network byte order, matching the addresses discovery stores in specs.
uint32_t sIp(const char* text) { return inet_addr(text); }

// The first recorded spec with this serial, or null. The pointer stays valid only while
// calls.specs is not changed.
const linkSpec* sBySerial(const Calls& calls, uint32_t serial) {
  for (const linkSpec& s : calls.specs)
    if (s.serial_num == serial) return &s;
  return nullptr;
}

// Each TCPIP test sends real multicast, so SetUp first requires the private namespace.
class NetnsTcpipDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }
};

// The second module answers three times, yet the result must be 2 calls and a count of 2. The
// fields show how an answer is decoded: router equals module, router_serial_num equals the serial
// number, and the port and address come from the answer.
TEST_F(NetnsTcpipDiscovery, TwoModules_EachReportedOnceWithTheirFields) {
  // One module on each end of the pair; the second answers with 12 bytes and
  // three times over.
  Responder r({"--module", "192.0.2.1,40F5849A,8000,4,17", "--module", "192.0.2.2,2181F0EE,4660,6,19,12,3"});
  ASSERT_TRUE(r.ready());
  Calls calls;
  EXPECT_EQ(2, aDiscovery_EnumerateModules(TCPIP, sRecord, &calls, 0));
  ASSERT_EQ(2u, calls.specs.size());

  const linkSpec* a = sBySerial(calls, 0x40F5849A);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(TCPIP, a->type);
  EXPECT_EQ(4u, a->module);
  EXPECT_EQ(4u, a->router);
  EXPECT_EQ(0x40F5849Au, a->router_serial_num);
  EXPECT_EQ(17u, a->model);
  EXPECT_EQ(sIp("192.0.2.1"), a->t.ip.ip_address);
  EXPECT_EQ(8000u, a->t.ip.ip_port);

  const linkSpec* b = sBySerial(calls, 0x2181F0EE);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(6u, b->module);
  EXPECT_EQ(255u, b->model) << "a 12-byte answer has no model";
  EXPECT_EQ(sIp("192.0.2.2"), b->t.ip.ip_address);
  EXPECT_EQ(4660u, b->t.ip.ip_port);
}

// The first module's answer is cut to 7 bytes, which decoding rejects. The second is still found
// and is the only one counted.
TEST_F(NetnsTcpipDiscovery, MalformedAnswer_IsSkippedAndTheRestFound) {
  Responder r({"--module", "192.0.2.1,11111111,1,2,3,7", "--module", "192.0.2.2,22222222,1,2,3"});
  ASSERT_TRUE(r.ready());
  Calls calls;
  EXPECT_EQ(1, aDiscovery_EnumerateModules(TCPIP, sRecord, &calls, 0));
  ASSERT_EQ(1u, calls.specs.size());
  EXPECT_EQ(0x22222222u, calls.specs[0].serial_num);
}

// Stopping on the first answer ends the listening loop, so the count and the number of calls are
// both 1.
TEST_F(NetnsTcpipDiscovery, CallbackStop_EndsEnumerationAtFirstModule) {
  Responder r({"--module", "192.0.2.1,11111111,1,2,3", "--module", "192.0.2.2,22222222,1,2,3"});
  ASSERT_TRUE(r.ready());
  Calls calls;
  calls.stopAfter = 1;
  EXPECT_EQ(1, aDiscovery_EnumerateModules(TCPIP, sRecord, &calls, 0));
  EXPECT_EQ(1u, calls.specs.size());
}

// One module answers with serial 0. FindModule must return the one whose serial matches.
// FindFirstModule must skip serial 0, and an absent serial must give null.
TEST_F(NetnsTcpipDiscovery, Find_MatchesSerialSkipsZeroAndGivesNullForMissing) {
  Responder r({"--module", "192.0.2.1,0,1,2,3", "--module", "192.0.2.2,2181F0EE,4660,6,19"});
  ASSERT_TRUE(r.ready());
  linkSpec* found = aDiscovery_FindModule(TCPIP, 0x2181F0EE, 0);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(sIp("192.0.2.2"), found->t.ip.ip_address);
  EXPECT_EQ(aErrNone, aLinkSpec_Destroy(&found));

  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0x2181F0EEu, first->serial_num) << "serial number 0 is no module to connect to";
  aLinkSpec_Destroy(&first);

  EXPECT_EQ(nullptr, aDiscovery_FindModule(TCPIP, 0x12345678, 0));
}

// Binding the answer port without SO_REUSEADDR makes discovery's own bind fail. The enumeration
// must then return 0 without calling the callback.
TEST_F(NetnsTcpipDiscovery, AnswerPortHeldElsewhere_FindsNothingAndReturns) {
  Responder r({"--module", "192.0.2.1,11111111,1,2,3"});
  ASSERT_TRUE(r.ready());
  // Another program holds the answer port without address reuse.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9889);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any));
  Calls calls;
  EXPECT_EQ(0, aDiscovery_EnumerateModules(TCPIP, sRecord, &calls, 0));
  EXPECT_TRUE(calls.specs.empty());
  close(holder);
}

// With no responder the enumeration waits out its timeout and returns 0.
TEST_F(NetnsTcpipDiscovery, NoModules_FindsNothing) {
  Calls calls;
  EXPECT_EQ(0, aDiscovery_EnumerateModules(TCPIP, sRecord, &calls, 0));
  EXPECT_TRUE(calls.specs.empty());
}

// The module simulator as the far end: what it answers must be what
// discovery reads.
TEST_F(NetnsTcpipDiscovery, SimulatedModule_IsFoundOverTcpipAndAsLinkServer) {
  // Port 0 lets modsim choose its TCP port, so the test reads the real port from modsim's output.
  qvtest::ReadyProgram modsim("modsim",
               {"--tcp", "0", "--bind", "192.0.2.2", "--discoverable", "--link-server", "--slot", "3",
                "--serial", "40F5849A", "--model", "18", "--address", "4"},
               "link-server slot");
  ASSERT_TRUE(modsim.ready()) << modsim.output();
  const std::string listening = "listening tcp 192.0.2.2:";
  size_t at = modsim.output().find(listening);
  ASSERT_NE(std::string::npos, at) << modsim.output();
  const uint32_t port = static_cast<uint32_t>(std::stoul(modsim.output().substr(at + listening.size())));

  Calls tcpip;
  EXPECT_EQ(1, aDiscovery_EnumerateModules(TCPIP, sRecord, &tcpip, 0));
  ASSERT_EQ(1u, tcpip.specs.size());
  EXPECT_EQ(0x40F5849Au, tcpip.specs[0].serial_num);
  EXPECT_EQ(4u, tcpip.specs[0].module);
  EXPECT_EQ(18u, tcpip.specs[0].model);
  EXPECT_EQ(sIp("192.0.2.2"), tcpip.specs[0].t.ip.ip_address);
  EXPECT_EQ(port, tcpip.specs[0].t.ip.ip_port);

  Calls servers;
  // The same simulator must also appear as a link server, reached through loopback but with the
  // same port as its TCPIP answer.
  EXPECT_EQ(1, aDiscovery_EnumerateModules(NIMBEX, sRecord, &servers, 0));
  ASSERT_EQ(1u, servers.specs.size());
  EXPECT_EQ(NIMBEX, servers.specs[0].type);
  EXPECT_EQ(0x40F5849Au, servers.specs[0].serial_num);
  EXPECT_EQ(18u, servers.specs[0].model);
  EXPECT_EQ(sIp("127.0.0.1"), servers.specs[0].t.ip.ip_address);
  EXPECT_EQ(port, servers.specs[0].t.ip.ip_port);
}

class NetnsLocalServerProbe : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetnsLocalServerProbe, ServersInSlotsZeroAndThree_EachReportedOnce) {
  // The same server twice more (slots 7 and 9): its serial number is seen.
  Responder r({"--server", "0,40F5849A,17,50000", "--server", "3,2181F0EE,19,50001", "--server",
               "7,40F5849A,17,50000", "--server", "9,40F5849A,17,50000"});
  ASSERT_TRUE(r.ready());
  for (uint32_t iface : {0u, sIp("127.0.0.1")}) {
    Calls calls;
    EXPECT_EQ(2, aDiscovery_EnumerateModules(NIMBEX, sRecord, &calls, iface));
    ASSERT_EQ(2u, calls.specs.size());
    EXPECT_EQ(0x40F5849Au, calls.specs[0].serial_num);
    EXPECT_EQ(0x2181F0EEu, calls.specs[1].serial_num);
    const linkSpec& s = calls.specs[1];
    EXPECT_EQ(NIMBEX, s.type);
    EXPECT_EQ(19u, s.model);
    EXPECT_EQ(sIp("127.0.0.1"), s.t.ip.ip_address);
    EXPECT_EQ(50001u, s.t.ip.ip_port);
  }
}

TEST_F(NetnsLocalServerProbe, ServerDescribingAnotherAddress_IsIgnored) {
  Responder r({"--server", "1,11111111,17,50000,192.0.2.1", "--server", "2,22222222,17,50000"});
  ASSERT_TRUE(r.ready());
  Calls calls;
  EXPECT_EQ(1, aDiscovery_Enumerate_NimbexModules(sRecord, &calls, 0));
  ASSERT_EQ(1u, calls.specs.size());
  EXPECT_EQ(0x22222222u, calls.specs[0].serial_num);
}

// After a stopped probe, later searches still work: a serial no server has gives null, and
// 0x22222222, never reported in the stopped run, is found.
TEST_F(NetnsLocalServerProbe, CallbackStop_LeavesLaterSlotsUnasked) {
  Responder r({"--server", "0,11111111,17,50000", "--server", "4,22222222,17,50000"});
  ASSERT_TRUE(r.ready());
  Calls calls;
  calls.stopAfter = 1;
  EXPECT_EQ(1, aDiscovery_EnumerateModules(NIMBEX, sRecord, &calls, 0));
  ASSERT_EQ(1u, calls.specs.size());
  linkSpec* missing = aDiscovery_FindModule(NIMBEX, 0x33333333, 0);
  EXPECT_EQ(nullptr, missing);
  linkSpec* found = aDiscovery_FindModule(NIMBEX, 0x22222222, 0);
  ASSERT_NE(nullptr, found);
  aLinkSpec_Destroy(&found);
}

}  // namespace

#include <czmq.h>

namespace {

class NetnsBeaconDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }
};

// An independent zbeacon listener, subscribed to every beacon on port 8585, counts the 128-byte
// frames that go by while discovery runs. At least 10 such frames prove that the server repeated
// itself, and discovery must still report it once.
TEST_F(NetnsBeaconDiscovery, ServerHeardManyTimes_IsReportedOnce) {
  Responder r({"--beacon", "192.0.2.1,40F5849A,17,50000"});
  ASSERT_TRUE(r.ready());
  // A listener of our own counts how often the server's description goes by.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
  zactor_t* listener = zactor_new(zbeacon, nullptr);
  ASSERT_NE(nullptr, listener);
  // czmq's zbeacon answers CONFIGURE with the hostname it bound, which must be read and freed
  // before the next command.
  zsock_send(listener, "si", "CONFIGURE", 8585);
  char* host = zstr_recv(listener);
  zstr_free(&host);
  zsock_send(listener, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
  zBeaconInterface_restoreAndUnlock();

  Calls calls;
  EXPECT_EQ(1, aDiscovery_EnumerateModules(NIMBEX, sRecord, &calls, sIp("192.0.2.1")));
  ASSERT_EQ(1u, calls.specs.size());
  const linkSpec& s = calls.specs[0];
  EXPECT_EQ(NIMBEX, s.type);
  EXPECT_EQ(0x40F5849Au, s.serial_num);
  EXPECT_EQ(17u, s.model);
  EXPECT_EQ(sIp("192.0.2.1"), s.t.ip.ip_address);
  EXPECT_EQ(50000u, s.t.ip.ip_port);

  int descriptions = 0;
  // A zero receive timeout makes zstr_recv return null once the queued frames are drained, which
  // ends the loop.
  zsock_set_rcvtimeo(listener, 0);
  while (char* sender = zstr_recv(listener)) {
    zframe_t* frame = zframe_recv(listener);
    if (frame != nullptr && zframe_size(frame) == 128) ++descriptions;
    zframe_destroy(&frame);
    zstr_free(&sender);
  }
  zactor_destroy(&listener);
  EXPECT_GE(descriptions, 10) << "the server was not heard repeatedly, so repetition went untested";
}

TEST_F(NetnsBeaconDiscovery, LocalMode_TakesOnlyOwnOrLoopbackAddresses) {
  Responder r({"--beacon", "192.0.2.1,11111111,17,50000,192.0.2.2", "--beacon",
               "192.0.2.1,22222222,17,50000,127.0.0.1", "--beacon", "192.0.2.1,33333333,17,50000"});
  ASSERT_TRUE(r.ready());
  for (bool local : {true, false}) {
    Calls calls;
    aDiscoveryReporter reporter(sRecord, &calls);
    aDiscovery_BeaconServers(reporter, sIp("192.0.2.1"), local);
    EXPECT_EQ(local ? 2u : 3u, calls.specs.size()) << local;
    EXPECT_EQ(local, sBySerial(calls, 0x11111111) == nullptr) << local;
    EXPECT_NE(nullptr, sBySerial(calls, 0x22222222)) << local;
    EXPECT_NE(nullptr, sBySerial(calls, 0x33333333)) << local;
  }
}

TEST_F(NetnsBeaconDiscovery, Discovery_PutsBackTheInterfaceSettingAndLock) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.2"));
  zBeaconInterface_unlock();
  Calls calls;
  calls.stopAfter = 1;
  EXPECT_EQ(0, aDiscovery_Enumerate_NimbexModules(sRecord, &calls, sIp("192.0.2.1")));
  EXPECT_EQ("192.0.2.2", zBeaconInterface_get());
  ASSERT_TRUE(zBeaconInterface_setAndLock("")) << "the lock was left held";
  zBeaconInterface_unlock();
}

}  // namespace

#include <sched.h>

#include <thread>

namespace {

// Runs fn on a thread of its own in a new, empty network namespace (lo down,
// nothing else); the rest of the process keeps its network. Each thread has
// its own namespace, so no other test is affected.
template <typename Fn>
bool sWithoutInterfaces(Fn fn) {
  // isolated is written on the new thread and read only after join, which orders the two. If
  // unshare fails, fn never runs and the caller's ASSERT fails.
  bool isolated = false;
  std::thread t([&] {
    isolated = unshare(CLONE_NEWNET) == 0;
    if (isolated) fn();
  });
  t.join();
  return isolated;
}

TEST(NetnsNoInterfaces, EveryTransport_FindsNothingAndReturns) {
  QV_REQUIRE_PRIVATE_NETWORK();
  uint8_t tcpip = 99, local = 99, beacon = 99;
  uint32_t interfaces[4];
  int listed = -1;
  ASSERT_TRUE(sWithoutInterfaces([&] {
    listed = aDiscovery_GetIPv4Interfaces(interfaces, 4);
    tcpip = aDiscovery_EnumerateModules(TCPIP, nullptr, nullptr, 0);
    local = aDiscovery_EnumerateModules(NIMBEX, nullptr, nullptr, 0);
    // No interface listed: the loopback probe instead of a beacon.
    beacon = aDiscovery_EnumerateModules(NIMBEX, nullptr, nullptr, sIp("192.0.2.1"));
  }));
  EXPECT_EQ(0, listed);
  EXPECT_EQ(0, tcpip);
  EXPECT_EQ(0, local);
  EXPECT_EQ(0, beacon);
}

}  // namespace
