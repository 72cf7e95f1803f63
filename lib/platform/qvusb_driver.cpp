/*
 * Opens, writes, reads and closes a module through the kernel driver's character node, whose path
 * is built from the node directory and the serial text. Open copies the serial into the record and
 * stores the descriptor in fd. Write and read need mode 0 and fd >= 0, so open must come first.
 * Close sets fd back to -1 and marks the state closed only when close succeeds. Reads wait with
 * poll, and an empty read is padded out to the full wait so that callers polling in a loop do not
 * spin.
 */
#include "platform/qvusb_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/aFile.h"
#include "platform/aReadWait.h"
#include "platform/qvusb_device.h"

namespace {

// Read by every path built here; only the test setter changes it, and nothing guards it.
std::string sNodeDirectory = "/dev";

constexpr int kMaxWriteCalls = 1000;

}  // namespace

void qvusb_driver_SetNodeDirectory(const char* directory) {
  sNodeDirectory = directory != nullptr ? directory : "/dev";
}

bool qvusb_driver_node_path(const char* serialText, char* path, size_t size) {
  if (serialText == nullptr || path == nullptr) return false;
  const int n = snprintf(path, size, "%s/quorvanta.%s", sNodeDirectory.c_str(), serialText);
  // snprintf returns the length it wanted to write, so n >= size means the path was cut short:
  // "/dev/quorvanta.0012ABCD" is 23 characters and needs a size of at least 24.
  return n > 0 && static_cast<size_t>(n) < size;
}

bool qvusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char serial[16];
  // For example 0x12AB becomes "000012AB"; the 8 digits and the terminator fit in 16.
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  char path[aFILE_MAXPATH + 1];
  return qvusb_driver_node_path(serial, path, sizeof path) && aFile_Exists(path);
}

aErr qvusb_driver_open(qvusbDevice* device, const char* serial) {
  // The length check keeps the strcpy below within serial[QVUSB_SERIAL_MAX + 1].
  if (device == nullptr || serial == nullptr || strlen(serial) > QVUSB_SERIAL_MAX) return aErrParam;
  if (device->mode != QVUSB_MODE_DRIVER) return aErrMode;
  strcpy(device->serial, serial);
  char path[aFILE_MAXPATH + 1];
  if (!qvusb_driver_node_path(serial, path, sizeof path)) return aErrIO;
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
  device->fd = fd;
  return aErrNone;
}

aErr qvusb_driver_write(qvusbDevice* device, const void* data, size_t length) {
  if (device == nullptr || (data == nullptr && length > 0)) return aErrParam;
  if (device->mode != QVUSB_MODE_DRIVER || device->fd < 0) return aErrMode;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  // A partial write carries on from sent. A write interrupted by EINTR still uses up one of the
  // 1000 calls, because continue runs ++calls.
  for (int calls = 0; sent < length && calls < kMaxWriteCalls; ++calls) {
    const ssize_t n = write(device->fd, bytes + sent, length - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return aErrIO;
    sent += static_cast<size_t>(n);
  }
  // Reached when the call limit runs out with bytes still unsent.
  return sent == length ? aErrNone : aErrIO;
}

aErr qvusb_driver_get(qvusbDevice* device, uint8_t* byte) {
  if (device == nullptr || byte == nullptr) return aErrParam;
  if (device->mode != QVUSB_MODE_DRIVER || device->fd < 0) return aErrMode;
  const auto start = std::chrono::steady_clock::now();
  pollfd p{device->fd, POLLIN, 0};
  const int ready = poll(&p, 1, aSTREAM_READ_WAIT_MS);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  const ssize_t n = read(device->fd, byte, 1);
  if (n == 1) return aErrNone;
  // A zero-byte read counts as a hang-up only when poll also set POLLHUP.
  const bool hungUp = n == 0 && (p.revents & POLLHUP) != 0;
  if (hungUp || n == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR) {
    // Readable yet empty (a driver without readiness support always looks
    // readable): wait out the interval so that a polling caller does not spin.
    const auto left = std::chrono::milliseconds(aSTREAM_READ_WAIT_MS) - (std::chrono::steady_clock::now() - start);
    // With a wait of W ms of which 30 ms have passed, this sleeps the remaining W - 30 ms.
    if (left.count() > 0) std::this_thread::sleep_for(left);
    // A node that has hung up has lost its module.
    return hungUp ? aErrIO : aErrNotReady;
  }
  return aErrIO;
}

aErr qvusb_driver_close(qvusbDevice* device) {
  if (device == nullptr) return aErrParam;
  if (device->mode != QVUSB_MODE_DRIVER) return aErrMode;
  if (device->fd < 0) return aErrNone;
  const int rc = close(device->fd);
  device->fd = -1;  // the descriptor is gone even when close reports an error
  // The state is left as it was; fd is already -1.
  if (rc != 0) return aErrCancel;
  device->state = QVUSB_CLOSED;
  return aErrNone;
}
