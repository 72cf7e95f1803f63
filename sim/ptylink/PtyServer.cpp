/*
 * Creates a pseudo-terminal and relays its bytes through a handler until a termination signal,
 * optionally paced like a UART. Open must succeed before Run. Run keeps two queues: received
 * bytes, each stamped with the time it is due for handling, and an answer string that is written
 * out as its bytes come due. A single ppoll wait on a signalfd and the master side drives both
 * queues. ParseNumberList is a separate helper for comma-separated number options.
 */
#include "sim/ptylink/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

namespace ptylink {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Either descriptor may still be -1 if Open failed partway or was never called, so each is checked
// before closing.
PtyServer::~PtyServer() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyServer::Open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    if (error) *error = std::string("pty: ") + strerror(errno);
    return false;
  }
  char name[256];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    if (error) *error = std::string("ptsname: ") + strerror(errno);
    return false;
  }
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    if (error) *error = std::string("open ") + name + ": " + strerror(errno);
    return false;
  }
  // The line discipline must not echo or translate anything: the device does
  // its own echo.
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  // Non-blocking, so a write larger than the pty buffer returns a partial count and a read never
  // stalls the loop.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

int PtyServer::Run(const std::function<std::string(uint8_t)>& onByte) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // The signals must be blocked so they are delivered through the signalfd rather than ending the
  // process by default.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigfd < 0) return 1;

  // Ten bit-times per byte; at 115200 bit/s this is 10e9/115200 ≈ 86806 ns per byte.
  const auto byteTime = rate_ == 0 ? Clock::duration::zero()
                                   : std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / rate_));
  std::deque<std::pair<Clock::time_point, uint8_t>> in;  // received, due for handling at
  std::string out;
  Clock::time_point inClock = Clock::now(), outClock = Clock::now();
  int status = 0;

  for (;;) {
    const auto now = Clock::now();
    while (!in.empty() && in.front().first <= now) {
      // A byte put on an idle line starts now; one queued behind others
      // starts when the line is free.
      if (out.empty() && outClock < now) outClock = now;
      const std::string answer = onByte(in.front().second);
      ++bytesIn_;
      bytesOut_ += answer.size();
      out += answer;
      in.pop_front();
    }
    if (!out.empty()) {
      size_t allowed = out.size();
      if (rate_ != 0) {
        // A byte is handed over once its last bit would have arrived.
        allowed = now < outClock ? 0 : static_cast<size_t>((now - outClock) / byteTime);
      }
      if (allowed > out.size()) allowed = out.size();
      if (allowed > 0) {
        const ssize_t n = write(master_, out.data(), allowed);
        if (n > 0) {
          out.erase(0, static_cast<size_t>(n));
          outClock += byteTime * n;
        }
      }
    }

    // Sleep until the next byte is due, data arrives, or a signal comes.
    auto wake = Clock::time_point::max();
    if (!in.empty()) wake = in.front().first;
    // Wakes when the next answer byte finishes its bit time.
    if (!out.empty() && rate_ != 0) wake = std::min(wake, outClock + byteTime);
    timespec ts{};
    const timespec* tsp = nullptr;
    if (wake != Clock::time_point::max()) {
      auto d = wake - Clock::now();
      if (d < Clock::duration::zero()) d = Clock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      tsp = &ts;
    }
    // POLLOUT is requested only while answers are pending.
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {master_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
    const int r = ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    // A signal ends Run with status 0.
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      uint8_t buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        const auto t = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
          // Paced input: each byte is due one byte time after the previous one, or after its
          // arrival if the line was idle. Three bytes read together at t are due at t+1, t+2 and
          // t+3 byte times.
          if (rate_ == 0) {
            in.emplace_back(t, buf[i]);
          } else {
            if (inClock < t) inClock = t;
            inClock += byteTime;
            in.emplace_back(inClock, buf[i]);
          }
        }
      }
    }
  }
  close(sigfd);
  return status;
}

// Base 0 of strtoull also reads a leading 0 as octal, so "010" gives 8. An empty item, as in
// "1,,2", a trailing comma, or empty text, fails.
bool ParseNumberList(const std::string& text, std::vector<uint32_t>* out) {
  out->clear();
  size_t pos = 0;
  // Using <= lets an empty item after a final comma be examined and rejected.
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(item.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out->push_back(static_cast<uint32_t>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

}  // namespace ptylink
