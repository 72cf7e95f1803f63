/*
 * Implements the USB and TCPIP transports and the helpers they need. TCPIP discovery opens the
 * answer listener, sends one multicast request per usable IPv4 address, then reads answers until
 * the receive timeout, an error or a stop from the reporter, passing each decoded answer through
 * reportOnce. USB discovery walks libusb's device list, reads each device's serial-number string,
 * parses it as hex and reports a spec built from it.
 */
#include "link/discover_transports.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include <cctype>
#include <cerrno>

#include "link/aDiscoveryWire.h"
#include "link/discover.h"
#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_device.h"
#include "platform/qvusb_wire.h"

namespace {


// Far more than any machine has; the list is cut there.
constexpr int sMAX_SYSTEM_INTERFACES = 256;

// Longest serial-number string read from a device.
constexpr int sUSB_SERIAL_MAX = 32;

}  // namespace

// Every IPv4 address getifaddrs lists, loopback included, with no check of interface flags.
// Returns -1 only when getifaddrs itself fails, so that the caller can tell that apart from an
// empty list.
int aDiscovery_SystemIPv4Interfaces(uint32_t* list, int capacity) {
  if (list == nullptr || capacity < 1) return 0;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int n = 0;
  for (ifaddrs* i = all; i != nullptr && n < capacity; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    list[n++] = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(all);
  return n;
}

// One request datagram to the discovery group on a fresh socket, closed again before returning. A
// nonzero interface pins the outgoing multicast interface; 0 leaves the choice to the routing
// table. True only when the whole request was sent.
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
      // Retries a send interrupted by a signal before any data went out.
      do {
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      } while (sent < 0 && errno == EINTR);
    }
    ok = ok && sent == static_cast<ssize_t>(sizeof request);
  }
  close(fd);
  return ok;
}

// Bound to every local address on the answer port. SO_REUSEADDR lets other sockets that also set
// it share the port. The timeout splits milliseconds, so 1500 becomes {1 s, 500000 µs}. Any failed
// step closes the socket and returns -1.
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
  // When the list cannot be read, one request goes out on the default interface. An empty usable
  // list sends nothing, so sent stays false and no time is spent listening.
  if (count < 0) {
    sent = aDiscovery_SendRequest(0);
  } else {
    uint32_t usable[sMAX_SYSTEM_INTERFACES];
    int n = aDiscovery_SendInterfaces(all, count, usable, sMAX_SYSTEM_INTERFACES);
    // The request is sent before sent is tested, so a success on one interface never
    // short-circuits the sends on the rest.
    for (int i = 0; i < n; ++i) sent = aDiscovery_SendRequest(usable[i]) || sent;
  }

  if (sent && listener >= 0) {
    uint8_t answer[aDISCOVERY_ANSWER_SIZE];
    // A failed receive ends the loop, including the timeout, which recvfrom reports as an error. A
    // receive cut short by a signal is retried.
    while (!reporter.stopped()) {
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      ssize_t n = recvfrom(listener, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0 && errno == EINTR) continue;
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

// Accepts exactly QV_USB_SERIAL_DIGITS hex digits in either case and builds the value four bits
// per digit, so "a1" gives 0xA after one digit and 0xA1 after two. A longer string fails at the
// first extra digit, and a shorter one fails the final length check.
bool aDiscovery_ParseUSBSerial(const char* text, uint32_t* serialNumber) {
  if (text == nullptr || serialNumber == nullptr) return false;
  uint32_t v = 0;
  int digits = 0;
  for (; text[digits] != 0; ++digits) {
    if (digits == QV_USB_SERIAL_DIGITS || !std::isxdigit(static_cast<unsigned char>(text[digits])))
      return false;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[digits])));
    v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  if (digits != QV_USB_SERIAL_DIGITS) return false;
  *serialNumber = v;
  return true;
}

// Nothing is reported if the libusb context or the device list is unavailable. The loop also ends
// as soon as the reporter is stopped.
void aDiscovery_EnumerateUSB(aDiscoveryReporter& reporter) {
  libusb_context* context = Quorvanta_libusb_context();
  if (context == nullptr) return;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) return;
  for (ssize_t i = 0; i < count && !reporter.stopped(); ++i) {
    libusb_device* device = list[i];
    if (!is_quorvanta_device(device)) continue;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || descriptor.iSerialNumber == 0)
      continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) continue;
    // One byte larger than the longest accepted serial and zeroed, so any accepted string is
    // terminated for the parser.
    unsigned char text[sUSB_SERIAL_MAX + 1] = {};
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    // Closed before the callback runs, so that it may open the module itself.
    libusb_close(handle);
    uint32_t serialNumber = 0;
    if (length <= 0 || length > sUSB_SERIAL_MAX ||
        !aDiscovery_ParseUSBSerial(reinterpret_cast<const char*>(text), &serialNumber))
      continue;
    linkSpec spec{};
    spec.type = USB;
    spec.serial_num = serialNumber;
    spec.t.usb_id = serialNumber;
    // The model is the low byte of the product ID.
    spec.model = descriptor.idProduct & 0xFF;
    reporter.report(spec);
  }
  // Passing 1 drops the list's reference to each device as the list is freed.
  libusb_free_device_list(list, 1);
}
