#include "recovery/imx/Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "cli/Log.h"
#include "platform/aTime.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"

struct PrivateSerial_SDPLoader {
  int fd = 0;
  std::string path;
  termios settings{};
  unsigned settleMs = Serial_SDPLoader::SETTLE_MS;
  // When the bytes written so far will have left the line at 115200 baud.
  // write() returns once the kernel holds the bytes; a reply cannot come
  // before they have crossed the line, so reply waits start from here.
  std::chrono::steady_clock::time_point lineFreeAt{};
};

namespace {

constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 115200);

constexpr int kWriteRecheckMs = 10;

// Milliseconds from now to `until`, rounded up, at least 0.
int MsUntil(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until `fd` is ready for `events` or `ms` have passed; false on
// timeout. A hung-up or failed port counts as ready: the next read or write
// reports it.
bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* portPath) : p_(std::make_unique<PrivateSerial_SDPLoader>()) {
  p_->path = portPath != nullptr ? portPath : "";
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (p_->fd > 0) {
    tcflush(p_->fd, TCIOFLUSH);
    close(p_->fd);
  }
  p_->fd = 0;
}

void Serial_SDPLoader::setSettleMs(unsigned ms) { p_->settleMs = ms; }

bool Serial_SDPLoader::init() {
  if (p_->fd > 0) return true;
  const int fd = open(p_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Log::log(DEBUG_iMXSerial, "Cannot open [%s]\n", p_->path.c_str());
    return false;
  }
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag = CS8 | CREAD | CLOCAL | (t.c_cflag & (CBAUD | CBAUDEX));
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    close(fd);
    return false;
  }
  p_->settings = t;
  p_->fd = fd;
  aTime_MSSleep(p_->settleMs);
  tcflush(fd, TCIOFLUSH);
  return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (p_->fd <= 0 || packet.empty()) return -1;
  if (packet[0] == sdp::kReportCommand) tcflush(p_->fd, TCIFLUSH);
  const uint8_t* data = packet.data() + 1;
  size_t left = packet.size() - 1;
  size_t sent = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (left > 0) {
    const ssize_t n = write(p_->fd, data + sent, left);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
      p_->lineFreeAt = std::max(p_->lineFreeAt, lastProgress) + kByteTime * n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    // Full output queue: wait until the port takes bytes again. A driver
    // that makes room without waking writers (a pseudo-terminal whose other
    // side is not reading) is looked at again after kWriteRecheckMs.
    const auto stallEnd = lastProgress + std::chrono::milliseconds(WRITE_STALL_LIMIT_MS);
    WaitFor(p_->fd, POLLOUT, std::min(MsUntil(stallEnd), kWriteRecheckMs));
    if (std::chrono::steady_clock::now() >= stallEnd) {
      Log::log(DEBUG_iMXSerial, "Serial write stalled, %zu of %zu bytes sent\n", sent, packet.size() - 1);
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& data, unsigned timeout) {
  return _read(data, timeout, sdp::kSerialWordOffset + 4);
}

ssize_t Serial_SDPLoader::readModeWord(std::vector<uint8_t>& data, unsigned timeout) {
  return _read(data, timeout, sdp::kSerialWordOffset);
}

ssize_t Serial_SDPLoader::_read(std::vector<uint8_t>& data, unsigned timeout, size_t whole) {
  if (p_->fd <= 0) return -1;
  // The answer cannot start before the bytes written so far have crossed the
  // line; the bound counts from there.
  const auto until = std::max(std::chrono::steady_clock::now(), p_->lineFreeAt) + std::chrono::milliseconds(timeout);
  size_t count = 0;
  for (;;) {
    uint8_t buffer[256];
    const ssize_t n = read(p_->fd, buffer, sizeof buffer);
    if (n > 0) {
      data.insert(data.end(), buffer, buffer + n);
      count += static_cast<size_t>(n);
      continue;
    }
    // Nothing more for now (or a failed port, which has nothing to give).
    if (n < 0 && errno == EINTR) continue;
    if (timeout == 0 || count >= whole || (n < 0 && errno != EAGAIN)) break;
    if (!WaitFor(p_->fd, POLLIN, MsUntil(until))) break;
  }
  return static_cast<ssize_t>(count);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) {
  return sdp::SerialResponseWord(data, offset, &value);
}
