// Discovery answers as bytes, the network guard's decision, and the program
// refusing to use the network outside a private namespace. Nothing here opens
// a multicast socket; the exchanges themselves are in Discovery_net_test.cpp.
#include "sim/modsim/Discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testing/test_program.h"

namespace qvsim {
namespace {

// inet_addr returns the address in network byte order, so the values below compare with what the
// guard and the description hold without any conversion.
uint32_t addr(const char* dotted) { return inet_addr(dotted); }

TEST(DiscoveryWire, Answer_LittleEndianFieldsModelAtTwelve) {
  // The expected 16 bytes trace each argument. Byte 0 is zero and byte 1 carries 0x06. 0x1234
  // lands at bytes 2 and 3 as 34 12. The 32-bit value fills bytes 4 to 7, lowest byte first. Bytes
  // 8 to 11 stay zero, and 0x12 sits at byte 12, followed by three zero bytes.
  const auto a = discovery_answer(0x06, 0x1234, 0x40F5849A, 0x12);
  EXPECT_EQ(Bytes(a.begin(), a.end()),
            (Bytes{0, 0x06, 0x34, 0x12, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x12, 0, 0, 0}));
}

TEST(DiscoveryWire, Description_NimbexSpecWithAddressAsHeld) {
  // Only the first 32 of the 128 bytes are set; comparing against want also checks that every
  // later byte stays zero.
  const auto d = link_server_description(0x40F5849A, 0x12, addr("127.0.0.1"), 0xC350);
  Bytes want(128, 0);
  // The 32-bit value goes in little-endian at bytes 4 to 7 and 0x12 at byte 20. The address at
  // bytes 24 to 27 keeps the network order inet_addr gave (127 0 0 1), and 0xC350 follows at byte
  // 28 as 50 C3.
  const Bytes head{4, 0, 0, 0, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0x12, 0, 0, 0, 127, 0, 0, 1, 0x50, 0xC3, 0, 0};
  std::copy(head.begin(), head.end(), want.begin());
  EXPECT_EQ(Bytes(d.begin(), d.end()), want);
}

// Every row goes through both predicates, and no row is accepted by both. A discovery request must
// be exactly 16 bytes with 1 in its first byte. A probe must be exactly BA DC CD AB. So one byte
// too few or too many, a wrong first byte, or the swapped order is refused.
TEST(DiscoveryWire, OnlyWellFormedRequestsRecognised) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool discovery, probe;
  } cases[] = {
      {"discovery request", [] { Bytes b(16, 0); b[0] = 1; return b; }(), true, false},
      {"discovery request cut short", Bytes(15, 1), false, false},
      {"discovery request too long", [] { Bytes b(17, 0); b[0] = 1; return b; }(), false, false},
      {"discovery marker wrong", Bytes(16, 0), false, false},
      {"probe request", {0xBA, 0xDC, 0xCD, 0xAB}, false, true},
      {"probe value in wrong byte order", {0xAB, 0xCD, 0xDC, 0xBA}, false, false},
      {"probe with a trailing byte", {0xBA, 0xDC, 0xCD, 0xAB, 0}, false, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    // c.what names the failing row, since all rows share one test.
    EXPECT_EQ(is_discovery_request(c.bytes.data(), c.bytes.size()), c.discovery) << c.what;
    EXPECT_EQ(is_probe_request(c.bytes.data(), c.bytes.size()), c.probe) << c.what;
  }
}

TEST(NetworkGuard, OnlyPrivateNamespacesOrIsolatedTestAddressesPermitted) {
  const std::vector<uint32_t> isolated{addr("127.0.0.1"), addr("192.0.2.1"), addr("192.0.2.2")};
  const std::vector<uint32_t> connected{addr("127.0.0.1"), addr("10.1.2.3"), addr("192.0.2.2")};
  struct Case {
    const char* what;
    bool flag;
    const char* interface;
    // Refers to one of the two vectors above, which outlive the cases array.
    const std::vector<uint32_t>& local;
    bool permitted;
  } cases[] = {
      {"namespace flag set", true, "127.0.0.1", connected, true},
      {"loopback without the flag", false, "127.0.0.1", isolated, false},
      {"local test address, isolated machine", false, "192.0.2.2", isolated, true},
      {"test address not on this machine", false, "192.0.2.9", isolated, false},
      {"test address on a machine with a real network", false, "192.0.2.2", connected, false},
      {"real address without the flag", false, "10.1.2.3", connected, false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(private_network_permits(c.flag, addr(c.interface), c.local, &why), c.permitted) << c.what;
    // A refusal always fills why and a permission leaves it empty, so emptiness must match the
    // decision.
    EXPECT_EQ(why.empty(), c.permitted) << c.what;
  }
}

// The refused cases are refused wherever the test runs: neither loopback nor
// an address outside the test range passes without the namespace flag.
TEST(NetworkProgram, OutsidePrivateNamespace_RefusesBeforeAnySocket) {
  // Each argument set asks for network use: discovery, link server, or binding to 198.51.100.7.
  const std::vector<std::vector<std::string>> refused{
      {"--tcp", "0", "--discoverable"},
      {"--tcp", "0", "--link-server"},
      {"--tcp", "0", "--bind", "198.51.100.7"},
  };
  for (const auto& args : refused) {
    testio::ModsimProcess p(args, {"QV_IN_NETNS"});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.line(), "") << args.back();  // not even the TCP listener announced
    EXPECT_EQ(p.wait_exit(), 1) << args.back();
    EXPECT_NE(p.err_text().find("private network namespace"), std::string::npos) << args.back();
  }
}

}  // namespace
}  // namespace qvsim
