// Guard for tests that send anything but TCP to 127.0.0.1 (multicast,
// broadcast, beacons, other addresses): they run only inside the private
// network namespace that scripts/netns-run makes, and skip anywhere else.
// ctest runs the suites named Netns* that way (cmake/netns.cmake).
#pragma once

#include <ifaddrs.h>

#include <cstdlib>
#include <cstring>

// True only when scripts/netns-run says so and the interfaces we can see are
// its own: lo, qv0 and qv1. Anything else means a real network is in reach.
inline bool qvInPrivateNetwork() {
  const char* flag = std::getenv("QV_IN_NETNS");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return false;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool ours = true;
  for (ifaddrs* i = all; i != nullptr && ours; i = i->ifa_next) {
    const char* n = i->ifa_name;
    ours = n != nullptr && (std::strcmp(n, "lo") == 0 || std::strcmp(n, "qv0") == 0 ||
                            std::strcmp(n, "qv1") == 0);
  }
  freeifaddrs(all);
  return ours;
}

// The namespace's two ends (network byte order when parsed).
constexpr const char* QV_NETNS_NEAR = "192.0.2.1";  // qv0
constexpr const char* QV_NETNS_FAR = "192.0.2.2";   // qv1

#define QV_REQUIRE_PRIVATE_NETWORK()                                              \
  do {                                                                            \
    if (!qvInPrivateNetwork())                                                    \
      GTEST_SKIP() << "sends on the network: runs only under scripts/netns-run"; \
  } while (0)
