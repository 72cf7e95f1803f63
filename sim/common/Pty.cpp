/*
 * Creates a raw pseudo-terminal pair, keeps both ends open, optionally points a symbolic link at
 * the terminal side, and serves bytes on the master end. Open does all set-up and stores the
 * descriptors and path only after every checked step has succeeded, closing what it opened before
 * throwing; Close and Reopen build on it. PtyByteServer::Run takes SIGTERM and SIGINT through a
 * signalfd and, in one ppoll loop, moves received bytes through a time-stamped queue to the
 * handler and its answers out through a string buffer, both paced by the same per-byte time.
 * ParseNumberList splits comma-separated numbers.
 */
#include "sim/common/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <system_error>

namespace simcommon {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

Pty::Pty(std::string link) : link_(std::move(link)) { Open(); }

Pty::~Pty() {
  Close();
  if (!link_.empty()) unlink(link_.c_str());
}

void Pty::Open() {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) Fail(errno, "posix_openpt");
  char name[128];
  if (grantpt(m) < 0 || unlockpt(m) < 0 || ptsname_r(m, name, sizeof name) != 0) {
    // errno is saved before close, which may change it, so the thrown error names the call that
    // failed.
    const int e = errno;
    close(m);
    Fail(e, "pseudo-terminal set-up");
  }
  // The settings of a pair are shared: raw mode keeps the line from echoing
  // or translating bytes before any host has set it up.
  termios t{};
  if (tcgetattr(m, &t) == 0) {
    cfmakeraw(&t);
    // With VMIN and VTIME both 0, a read returns at once with whatever is queued, possibly 0
    // bytes.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(m, TCSANOW, &t);
  }
  // This descriptor stays open for the object's lifetime, so a host closing its own descriptor on
  // the terminal does not hang up the master.
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    const int e = errno;
    close(m);
    Fail(e, std::string("open ") + name);
  }
  // Only the master is non-blocking, so a write in Run larger than the terminal can take returns a
  // short count instead of stalling the loop.
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  if (!link_.empty()) {
    // Replace the link in one step so that a host never sees it missing.
    const std::string tmp = link_ + ".new";
    // Clears a leftover link named link_ plus ".new", if any, so symlink does not fail because the
    // name exists.
    unlink(tmp.c_str());
    // rename over an existing link replaces it in one step: a link "L" is first made as "L.new"
    // pointing at the new terminal, then renamed to "L".
    if (symlink(name, tmp.c_str()) < 0 || rename(tmp.c_str(), link_.c_str()) < 0) {
      const int e = errno;
      unlink(tmp.c_str());
      close(s);
      close(m);
      Fail(e, "link " + link_);
    }
  }
  master_ = m;
  slave_ = s;
  path_ = name;
}

void Pty::Close() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  // Setting -1 makes a second Close do nothing, as when the destructor runs after Open threw
  // inside Reopen.
  master_ = slave_ = -1;
}

int Pty::Unread() const {
  int unread = 0;
  // TIOCINQ on the terminal side counts bytes queued for a host to read; a failed ioctl, including
  // after Close, gives 0.
  return ioctl(slave_, TIOCINQ, &unread) == 0 ? unread : 0;
}

void Pty::Reopen() {
  Close();
  Open();
}

int PtyByteServer::Run(const std::function<std::string(uint8_t)>& onByte) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigfd < 0) return 1;

  const int fd = pty_.master();
  // Ten bit-times per byte: at 9600 bits per second, 10,000,000,000 / 9600 gives about 1,041,666
  // ns per byte.
  const auto byteTime = rate_ == 0 ? Clock::duration::zero()
                                   : std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / rate_));
  std::deque<std::pair<Clock::time_point, uint8_t>> in;  // received, due for handling at
  std::string out;
  // inClock is when the last received byte's final bit lands; outClock is when the line is free
  // for the next outgoing byte.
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
      // With rate 0 the whole buffer is offered to write at once.
      size_t allowed = out.size();
      if (rate_ != 0) {
        // A byte is handed over once its last bit would have arrived.
        allowed = now < outClock ? 0 : static_cast<size_t>((now - outClock) / byteTime);
      }
      allowed = std::min(allowed, out.size());
      if (allowed > 0) {
        const ssize_t n = write(fd, out.data(), allowed);
        if (n > 0) {
          out.erase(0, static_cast<size_t>(n));
          // outClock advances only by the bytes actually written, so a short write keeps the
          // pacing; 3.5 byte-times after outClock, 3 bytes are allowed.
          outClock += byteTime * n;
        }
      }
    }

    // Sleep until the next byte is due, data arrives, or a signal comes.
    auto wake = Clock::time_point::max();
    if (!in.empty()) wake = in.front().first;
    // The next output byte becomes allowed one byte-time after outClock.
    if (!out.empty() && rate_ != 0) wake = std::min(wake, outClock + byteTime);
    timespec ts{};
    const timespec* tsp = nullptr;
    if (wake != Clock::time_point::max()) {
      // A deadline already past becomes a zero timeout, so ppoll returns without waiting.
      const auto d = std::max(wake - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      tsp = &ts;
    }
    // POLLOUT is requested only while out holds bytes.
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
    if (ppoll(fds, 2, tsp, nullptr) < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    // A pending stop signal ends the loop with status 0.
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      uint8_t buf[4096];
      // A read result of 0 or -1 queues nothing, because the loop below does not run.
      const ssize_t n = read(fd, buf, sizeof buf);
      const auto t = Clock::now();
      for (ssize_t i = 0; i < n; ++i) {
        if (rate_ == 0) {
          in.emplace_back(t, buf[i]);
        } else {
          // Each byte is due one byte-time after the later of its arrival and the previous byte's
          // due time: three bytes read together at 9600 are due about 1.04, 2.08 and 3.13 ms
          // later.
          inClock = std::max(inClock, t) + byteTime;
          in.emplace_back(inClock, buf[i]);
        }
      }
    }
  }
  close(sigfd);
  return status;
}

bool ParseNumberList(const std::string& text, std::vector<uint32_t>* out) {
  out->clear();
  size_t pos = 0;
  // Using <= lets a trailing comma produce an empty last item, which is rejected; empty text and
  // "1,,2" are rejected the same way.
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 also reads a leading 0 as octal, so "010" gives 8.
    const unsigned long long v = strtoull(item.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out->push_back(static_cast<uint32_t>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

}  // namespace simcommon
