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
    if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(WRITE_STALL_LIMIT_MS)) {
      Log::log(DEBUG_iMXSerial, "Serial write stalled, %zu of %zu bytes sent\n", sent, packet.size() - 1);
      return -1;
    }
    aTime_MSSleep(1);
  }
  return static_cast<ssize_t>(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& data, unsigned timeout) {
  if (p_->fd <= 0) return -1;
  if (timeout > 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::max(now, p_->lineFreeAt) + std::chrono::milliseconds(timeout);
    aTime_MSSleep(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  }
  ssize_t count = 0;
  for (;;) {
    uint8_t b = 0;
    const ssize_t n = read(p_->fd, &b, 1);
    if (n != 1) break;
    data.push_back(b);
    ++count;
  }
  return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) {
  return sdp::SerialResponseWord(data, offset, &value);
}
