/*
 * Unit and network tests for the multicast socket. The first test needs no network: it checks the
 * distinct codes for a null socket, a zeroed record and a role that is neither receiver nor
 * sender. The fixture tests open real sockets on fixed ports in the 9850 to 9853 range and cover
 * loopback delivery, role mismatches, a refused second receiver on a port, a receive timeout, and
 * creation on an interface that the host does not have.
 */
#include "platform/aMulticast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "testing/netns.h"

namespace {

const uint32_t kGroup = inet_addr("224.0.0.7");

TEST(Multicast, WrongRoleOrNullSocket_GivesItsOwnCode) {
  uint8_t b[4] = {};
  EXPECT_EQ(-2, aMulticast_Send(nullptr, b, sizeof b));
  EXPECT_EQ(-2, aMulticast_Receive(nullptr, b, sizeof b));
  aMulticast forged{};
  // A zero-initialised record has check 0 rather than the valid marker, so Send must refuse it
  // with -2 and never touch its socket field.
  EXPECT_EQ(-2, aMulticast_Send(&forged, b, sizeof b)) << "an unchecked record was used";
  aMulticast* none = nullptr;
  EXPECT_EQ(-2, aMulticast_Destroy(&none));
  EXPECT_EQ(-2, aMulticast_Destroy(nullptr));
  // Role 2 is neither aMULTICAST_RECEIVER nor aMULTICAST_SENDER, so Create must return null.
  EXPECT_EQ(nullptr, aMulticast_Create(0, kGroup, 9000, static_cast<aMulticastRole>(2)));
}

// Sockets are made (and joined) but only the namespace sees traffic.
class NetnsMulticast : public ::testing::Test {
 protected:
  // Runs before every test in this fixture, so each networked test first passes the macro's
  // requirement.
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetnsMulticast, SenderToReceiver_DeliversWholeDatagramOnLoopback) {
  aMulticast* rx = aMulticast_Create(0, kGroup, 9850, aMULTICAST_RECEIVER);
  aMulticast* tx = aMulticast_Create(0, kGroup, 9850, aMULTICAST_SENDER);
  ASSERT_NE(nullptr, rx);
  ASSERT_NE(nullptr, tx);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), rx->networkInterface) << "interface 0 means 127.0.0.1";
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(5, aMulticast_Send(tx, data, sizeof data));
  uint8_t got[16] = {};
  EXPECT_EQ(5, aMulticast_Receive(rx, got, sizeof got));
  EXPECT_EQ(0, std::memcmp(data, got, 5));

  // Each socket serves only the role it was created for, so these calls return -3 and not -1.
  EXPECT_EQ(-3, aMulticast_Receive(tx, got, sizeof got));
  EXPECT_EQ(-3, aMulticast_Send(rx, data, sizeof data));
  EXPECT_EQ(0, aMulticast_Destroy(&rx));
  EXPECT_EQ(nullptr, rx);
  EXPECT_EQ(0, aMulticast_Destroy(&tx));
}

TEST_F(NetnsMulticast, SecondReceiverOnAPort_IsRefused) {
  aMulticast* first = aMulticast_Create(0, kGroup, 9851, aMULTICAST_RECEIVER);
  ASSERT_NE(nullptr, first);
  // Address reuse is off, so the second bind fails and Create returns null.
  EXPECT_EQ(nullptr, aMulticast_Create(0, kGroup, 9851, aMULTICAST_RECEIVER))
      << "the probe relies on a taken port failing to bind";
  aMulticast_Destroy(&first);
  // The same port must bind again once the first receiver is destroyed, which shows that Destroy
  // really closed the socket.
  aMulticast* again = aMulticast_Create(0, kGroup, 9851, aMULTICAST_RECEIVER);
  EXPECT_NE(nullptr, again) << "a closed receiver left its port taken";
  aMulticast_Destroy(&again);
}

TEST_F(NetnsMulticast, SilentGroup_ReceiveTimesOut) {
  aMulticast* rx = aMulticast_Create(inet_addr("192.0.2.1"), kGroup, 9852, aMULTICAST_RECEIVER);
  ASSERT_NE(nullptr, rx);
  uint8_t got[4];
  // No sender exists, so the receive gives -1 once aMULTICAST_RECEIVE_TIMEOUT_MS has passed.
  EXPECT_EQ(-1, aMulticast_Receive(rx, got, sizeof got));
  aMulticast_Destroy(&rx);
}

TEST_F(NetnsMulticast, InterfaceWeDoNotHave_GivesNoSocket) {
  EXPECT_EQ(nullptr, aMulticast_Create(inet_addr("198.51.100.9"), kGroup, 9853, aMULTICAST_RECEIVER));
}

}  // namespace
