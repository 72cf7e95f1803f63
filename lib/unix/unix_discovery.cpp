/*
 * Finds modules on the local IPv4 networks by multicasting a discovery request over UDP and
 * collecting the answers. EnumerateTCPIP opens the answer listener first and then lists the host's
 * IPv4 addresses. It sends one request per address that aDiscovery_SendInterfaces keeps, or a
 * single request on the system-chosen interface if listing fails. It then reads answers until the
 * receive timeout or until the reporter says stop, handing each decoded answer to the reporter.
 * Each request uses its own short-lived socket, and the listener is the one descriptor held across
 * the whole sequence. USB enumeration reports nothing.
 */
#include "unix/unix_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/aDiscoveryWire.h"
#include "common/discover.h"

namespace {


// Far more than any machine has; the list is cut there.
constexpr int sMAX_SYSTEM_INTERFACES = 256;

}  // namespace

// Returns how many addresses were stored, each in network byte order as held in sockaddr_in. It
// returns 0 for a null list or a capacity below 1 without calling getifaddrs, and -1 only when
// getifaddrs fails. Entries that have no address or are not AF_INET are skipped, and the walk
// stops once capacity is reached.
int aDiscovery_SystemIPv4Interfaces(uint32_t* list, int capacity) {
  if (list == nullptr || capacity < 1) return 0;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int n = 0;
  for (ifaddrs* i = all; i != nullptr && n < capacity; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    list[n++] = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  }
  // The addresses were copied out as plain values, so list stays valid after the ifaddrs chain is
  // freed.
  freeifaddrs(all);
  return n;
}

// networkInterface is an IPv4 address in network byte order, and 0 leaves the outgoing interface
// to the system. The result is true only if every setup step succeeded and sendto wrote the whole
// request. Once the socket exists, it is closed on every path.
bool aDiscovery_SendRequest(uint32_t networkInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && networkInterface != 0) {
    in_addr sendOn{};
    sendOn.s_addr = networkInterface;
    ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &sendOn, sizeof sendOn) == 0;
  }
  if (ok) {
    uint8_t request[aDISCOVERY_REQUEST_SIZE];
    aDiscovery_EncodeRequest(request);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    ok = inet_pton(AF_INET, aDISCOVERY_GROUP, &to.sin_addr) == 1;
    ssize_t sent = -1;
    if (ok) {
      // Only EINTR retries the send; any other error leaves sent at -1, so ok turns false.
      do {
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      } while (sent < 0 && errno == EINTR);
    }
    ok = ok && sent == static_cast<ssize_t>(sizeof request);
  }
  close(fd);
  return ok;
}

// On success the caller owns the returned descriptor, bound to the answer port on all local
// addresses; on failure the socket is closed and -1 returned. For example, timeoutMs 2500 becomes
// 2 s plus 500000 µs for SO_RCVTIMEO.
int aDiscovery_OpenAnswerListener(int timeoutMs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(aDISCOVERY_ANSWER_PORT);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void aDiscovery_EnumerateTCPIP(aDiscoveryReporter& reporter) {
  // The listener first, so that no answer comes back before it exists.
  int listener = aDiscovery_OpenAnswerListener(aDISCOVERY_ANSWER_TIMEOUT_MS);

  bool sent = false;
  uint32_t all[sMAX_SYSTEM_INTERFACES];
  int count = aDiscovery_SystemIPv4Interfaces(all, sMAX_SYSTEM_INTERFACES);
  // A listing failure falls back to one unbound request. A count of 0 sends nothing, so sent stays
  // false and no answers are awaited.
  if (count < 0) {
    sent = aDiscovery_SendRequest(0);
  } else {
    uint32_t usable[sMAX_SYSTEM_INTERFACES];
    int n = aDiscovery_SendInterfaces(all, count, usable, sMAX_SYSTEM_INTERFACES);
    // The send call comes before the ||, so every usable interface gets its request even after an
    // earlier one succeeded; sent is true if any went out.
    for (int i = 0; i < n; ++i) sent = aDiscovery_SendRequest(usable[i]) || sent;
  }

  if (sent && listener >= 0) {
    uint8_t answer[aDISCOVERY_ANSWER_SIZE];
    while (!reporter.stopped()) {
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      ssize_t n = recvfrom(listener, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0 && errno == EINTR) continue;
      // Any other error, including the receive timeout, ends the wait. Because the timeout applies
      // to each recvfrom, the wait lasts until a quiet gap of that length rather than a fixed
      // total.
      if (n < 0) break;
      linkSpec spec;
      if (from.sin_family == AF_INET &&
          aDiscovery_DecodeAnswer(answer, static_cast<size_t>(n), from.sin_addr.s_addr, &spec)) {
        reporter.reportOnce(spec);
      }
    }
  }
  if (listener >= 0) close(listener);
}

// USB enumeration needs the family-device walk of the USB access layer; until
// that exists this machine reports no USB modules.
void aDiscovery_EnumerateUSB(aDiscoveryReporter&) {}
