#include "link/aStreamsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/aTime.h"

namespace {

constexpr uint32_t kConnected = 1;

struct SocketRef {
  sockaddr_in remote{};
  // Stays the same number for the stream's life once connected: a reconnect
  // moves the new connection onto it with dup2.
  std::atomic<int> fd{-1};
  std::atomic<uint32_t> flags{0};
  // Bumped by every reconnect, so that two threads that both saw the old
  // connection fail reconnect only once.
  std::atomic<uint32_t> generation{0};
  std::mutex resetLock;
  // Bytes received but not yet handed out; the reading side's alone.
  uint8_t readBuffer[1024];
  size_t readNext = 0;
  size_t readAvailable = 0;
  uint16_t check = aVALIDSS_TAG;
};

bool sValid(const SocketRef* r) { return r != nullptr && r->check == aVALIDSS_TAG; }

void sSleepMs(uint32_t ms) { aTime_MSSleep(ms); }

bool sConnectionLost(int e) { return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE; }

aErr sApplyOptions(int s) {
  const int on = 1;
  const timeval none{};
  const linger lin{1, 0};  // close resets the connection instead of lingering
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return aErrIO;
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return aErrIO;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lin, sizeof lin) != 0) return aErrIO;
  const int fl = fcntl(s, F_GETFL);
  if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return aErrIO;
  return aErrNone;
}

// Replaces the connection. seen is the generation the caller worked with: if
// another thread has reconnected since, its result stands.
aErr sReset(SocketRef* r, uint32_t seen) {
  std::lock_guard<std::mutex> hold(r->resetLock);
  if (r->generation.load() != seen) return (r->flags.load() & kConnected) ? aErrNone : aErrConnection;

  r->flags &= ~kConnected;
  const int old = r->fd.load();
  if (old >= 0) {
    // Ends the old connection and wakes a reader waiting on it; the number
    // itself stays open until the new connection takes it over.
    shutdown(old, SHUT_RDWR);
    sSleepMs(10);
  }

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return aErrIO;
  int rc;
  do {
    rc = connect(s, reinterpret_cast<const sockaddr*>(&r->remote), sizeof r->remote);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    close(s);
    return (e == EAGAIN || e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED) ? aErrConnection : aErrIO;
  }
  if (sApplyOptions(s) != aErrNone) {
    close(s);
    return aErrIO;
  }
  if (old >= 0) {
    if (dup2(s, old) < 0) {
      close(s);
      return aErrIO;
    }
    close(s);
  } else {
    r->fd = s;
  }
  r->generation++;
  r->flags |= kConnected;
  return aErrNone;
}

// Makes sure there is a connection to work on; reports its generation.
aErr sEnsureConnected(SocketRef* r, uint32_t* gen) {
  *gen = r->generation.load();
  if (r->flags.load() & kConnected) return aErrNone;
  if (sReset(r, *gen) != aErrNone) return aErrConnection;
  *gen = r->generation.load();
  return aErrNone;
}

aErr sSocketGet(uint8_t* byte, void* reference) {
  auto* r = static_cast<SocketRef*>(reference);
  if (!sValid(r) || byte == nullptr) return aErrParam;
  if (r->readAvailable > 0) {
    *byte = r->readBuffer[r->readNext++];
    --r->readAvailable;
    return aErrNone;
  }
  uint32_t gen = 0;
  if (sEnsureConnected(r, &gen) != aErrNone) return aErrConnection;

  const auto start = std::chrono::steady_clock::now();
  pollfd p{r->fd.load(), POLLIN, 0};
  const int ready = poll(&p, 1, aSTREAM_READ_WAIT_MS);
  if (ready <= 0) return aErrNotReady;

  const ssize_t n = recv(r->fd.load(), r->readBuffer, sizeof r->readBuffer, MSG_DONTWAIT);
  if (n > 0) {
    r->readNext = 1;
    r->readAvailable = static_cast<size_t>(n) - 1;
    *byte = r->readBuffer[0];
    return aErrNone;
  }
  if (n == 0) {
    // The peer closed its side: readable for ever, and nothing to read.
    // Wait out the interval so that a polling caller does not spin.
    const auto left = std::chrono::milliseconds(aSTREAM_READ_WAIT_MS) - (std::chrono::steady_clock::now() - start);
    if (left.count() > 0) std::this_thread::sleep_for(left);
    return aErrNotReady;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
  if (sConnectionLost(errno)) {
    const aErr err = sReset(r, gen);
    return err != aErrNone ? err : aErrNotReady;
  }
  return aErrConnection;
}

aErr sSocketWrite(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SocketRef*>(reference);
  if (!sValid(r) || (data == nullptr && length > 0)) return aErrParam;
  uint32_t gen = 0;
  if (sEnsureConnected(r, &gen) != aErrNone) return aErrConnection;

  size_t sent = 0;
  int attempts = 0;
  while (sent < length) {
    const ssize_t n = send(r->fd.load(), data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == length) break;
      attempts = 1;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++attempts;
    } else if (n < 0 && sConnectionLost(errno)) {
      const aErr err = sReset(r, gen);
      if (err != aErrNone) return err;
      gen = r->generation.load();
      ++attempts;
      if (attempts >= aSOCKET_MAX_SEND_RETRY) return aErrWrite;
      sSleepMs(aSOCKET_RETRY_DELAY_MS);
      continue;
    } else {
      return aErrIO;
    }
    if (attempts >= aSOCKET_MAX_SEND_RETRY) return aErrWrite;
    // The socket is full: wait for room, at most the retry delay.
    pollfd p{r->fd.load(), POLLOUT, 0};
    poll(&p, 1, aSOCKET_RETRY_DELAY_MS);
  }
  return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* reference) { return sSocketWrite(byte, 1, reference); }

aErr sSocketDelete(void* reference) {
  auto* r = static_cast<SocketRef*>(reference);
  if (!sValid(r)) return aErrIO;
  const int fd = r->fd.load();
  if (fd >= 0) close(fd);
  r->check = 0;
  delete r;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** out) {
  if (out == nullptr) return aErrResource;
  *out = nullptr;
  auto* r = new (std::nothrow) SocketRef;
  if (r == nullptr) return aErrResource;
  r->remote.sin_family = AF_INET;
  r->remote.sin_port = htons(port);
  r->remote.sin_addr.s_addr = address;
  if (sReset(r, 0) != aErrNone) {
    delete r;
    return aErrResource;
  }
  aStream* s = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, r);
  if (s == nullptr) {
    sSocketDelete(r);
    return aErrResource;
  }
  *out = s;
  return aErrNone;
}
