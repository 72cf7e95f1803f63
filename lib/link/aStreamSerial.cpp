/*
 * Opens a terminal device in raw mode and serves it as an aStream through procedures that each
 * take a SerialRef and check its tag first. Creation builds the stream before opening the device,
 * so a failed open is undone by the same delete procedure that later restores the saved settings
 * and closes the descriptor. Reads keep a hung-up flag between calls, and the owner's wake
 * descriptor can cut a read's wait short.
 */
#include "link/aStreamSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct SerialRef {
  int baudIndex = 0;
  char path[aSERIAL_MAXPATH + 1] = {};
  int fd = -1;
  termios saved{};   // as found at open, restored at delete
  termios applied{};
  bool haveSaved = false;
  bool hungUp = false;          // the reading side's: the last read found the line hung up
  std::atomic<int> wakeFd{-1};  // the owner's wake-up descriptor, -1 when none
  uint16_t check = aSERIAL_CHECK;
};

bool sValid(const SerialRef* r) { return r != nullptr && r->check == aSERIAL_CHECK; }

speed_t sSpeed(int baudIndex) {
  static const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  // Indices outside 0..7 give B0, the same range aSerial_BaudRate maps to 0.
  if (baudIndex < 0 || baudIndex > 7) return B0;
  return speeds[baudIndex];
}

aErr sSerialGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
  auto* r = static_cast<SerialRef*>(reference);
  // The wait is capped at aSTREAM_READ_WAIT_MS, so a larger waitMs never waits longer than a plain
  // get does.
  const int wait = static_cast<int>(std::min<uint32_t>(waitMs, aSTREAM_READ_WAIT_MS));
  if (!sValid(r) || byte == nullptr) return aErrParam;
  // The device answers at once (no minimum, no timer), so wait here for a
  // byte instead of letting the caller spin; the owner's wake-up ends it.
  pollfd p[2] = {{r->fd, POLLIN, 0}, {r->wakeFd.load(), POLLIN, 0}};
  const nfds_t count = p[1].fd >= 0 ? 2 : 1;
  if (r->hungUp) {
    // A hung-up line stays readable and empty, so every poll would return
    // at once: pace a caller that keeps reading it.
    pollfd wake = p[1];
    // Only the wake descriptor is watched during the pause, so the owner can still end it; with
    // none, a poll on no descriptors just sleeps for wait ms.
    if (count == 2) poll(&wake, 1, wait);
    else poll(nullptr, 0, wait);
  }
  const int ready = poll(p, count, wait);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  // Only the wake descriptor fired; it is not read here, so it keeps ending reads at once until
  // its owner clears it.
  if (ready > 0 && p[0].revents == 0) return aErrNotReady;  // woken
  const ssize_t n = read(r->fd, byte, 1);
  if (n == 1) {
    r->hungUp = false;
    return aErrNone;
  }
  // A hang-up (for a pseudo-terminal: its other side closed) reads as the
  // end of input or as an I/O error, and is reported at once.
  if ((n == 0 && (p[0].revents & POLLHUP) != 0) || (n < 0 && errno == EIO)) {
    r->hungUp = true;
    return aErrIO;
  }
  // With VMIN and VTIME zero, an empty line reads 0 without POLLHUP, which only means no byte has
  // come yet.
  if (n == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr sSerialGet(uint8_t* byte, void* reference) { return sSerialGetWithin(byte, aSTREAM_READ_WAIT_MS, reference); }

aErr sSerialWrite(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SerialRef*>(reference);
  if (!sValid(r) || (data == nullptr && length > 0)) return aErrParam;
  if (length == 0) return aErrNone;
  ssize_t n;
  // Retries only a write that was interrupted before sending anything; a short write is not
  // resumed and fails just below.
  do {
    n = write(r->fd, data, length);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(length)) return aErrIO;
  // Waits until the bytes have left the device; an interrupted drain still counts as success.
  if (tcdrain(r->fd) != 0 && errno != EINTR) return aErrIO;
  return aErrNone;
}

aErr sSerialPut(const uint8_t* byte, void* reference) { return sSerialWrite(byte, 1, reference); }

aErr sSerialWake(int wakeFd, void* reference) {
  auto* r = static_cast<SerialRef*>(reference);
  if (!sValid(r)) return aErrParam;
  r->wakeFd = wakeFd;
  return aErrNone;
}

aErr sSerialDelete(void* reference) {
  auto* r = static_cast<SerialRef*>(reference);
  if (!sValid(r)) return aErrParam;
  if (r->fd >= 0) {
    if (r->haveSaved) tcsetattr(r->fd, TCSANOW, &r->saved);
    close(r->fd);
  }
  r->check = 0;
  delete r;
  return aErrNone;
}

aErr sOpen(SerialRef* r, bool parity, int dataBits, int stopBits) {
  // Opened non-blocking so the open itself does not wait on the modem lines, then switched back to
  // blocking; with VMIN and VTIME zero a read still returns at once.
  r->fd = open(r->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (r->fd < 0) {
    if (errno == ENOENT) return aErrNotFound;
    if (errno == EACCES) return aErrPermission;
    return aErrIO;
  }
  const int fl = fcntl(r->fd, F_GETFL);
  if (fl < 0 || fcntl(r->fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return aErrIO;
  // haveSaved is set only once this succeeds, so delete never writes back settings it did not
  // read; /dev/null, not a terminal, fails here with aErrIO.
  if (tcgetattr(r->fd, &r->saved) != 0) return aErrIO;
  r->haveSaved = true;

  termios t = aSerial_RawSettings(r->baudIndex, parity, dataBits, stopBits);
  if (tcsetattr(r->fd, TCSANOW, &t) != 0) return aErrIO;
  r->applied = t;
  if (tcflush(r->fd, TCIOFLUSH) != 0) return aErrIO;
  return aErrNone;
}

}  // namespace

termios aSerial_RawSettings(int baudIndex, bool parity, int dataBits, int stopBits) {
  termios t{};
  t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  t.c_oflag = 0;
  t.c_lflag = 0;
  // dataBits 1 gives 7 bits and any other value 8; stopBits 1 gives two stop bits; PARODD is never
  // set, so parity is even.
  t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 1 ? CS7 : CS8) | (stopBits == 1 ? CSTOPB : 0);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, sSpeed(baudIndex));
  cfsetospeed(&t, sSpeed(baudIndex));
  return t;
}

uint32_t aSerial_BaudRate(int baudIndex) {
  static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  if (baudIndex < 0 || baudIndex > 7) return 0;
  return rates[baudIndex];
}

aErr aStream_CreateSerial(const char* device, int baudIndex, bool parity, int dataBits, int stopBits,
                          aStream** out) {
  if (out == nullptr) return aErrResource;
  *out = nullptr;
  if (device == nullptr || dataBits < 0 || dataBits > 1 || stopBits < 0 || stopBits > 1) return aErrResource;
  if (strlen(device) > aSERIAL_MAXPATH) return aErrResource;
  auto* r = new (std::nothrow) SerialRef;
  if (r == nullptr) return aErrResource;
  r->baudIndex = baudIndex;
  strcpy(r->path, device);
  // The stream exists before the device is opened so that aStream_Destroy below runs sSerialDelete
  // to close a failed open.
  aStream* s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r);
  if (s == nullptr) {
    delete r;
    return aErrResource;
  }
  aStream_SetWakeProc(s, sSerialWake);
  aStream_SetGetWithinProc(s, sSerialGetWithin);
  const aErr err = sOpen(r, parity, dataBits, stopBits);
  if (err != aErrNone) {
    aStream_Destroy(&s);
    return err;
  }
  *out = s;
  return aErrNone;
}
