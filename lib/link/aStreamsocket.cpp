#include "link/aStreamsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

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
  // Connections found lost so far, counted once per connection whichever
  // side found out; lostGeneration (under resetLock) is the last one counted.
  std::atomic<uint32_t> losses{0};
  uint32_t lostGeneration = UINT32_MAX;
  // Losses the reading side has reported; the reading side's alone.
  uint32_t reported = 0;
  // The owner's wake-up descriptor, -1 when none.
  std::atomic<int> wakeFd{-1};
  // Bytes the old connection still held when a reconnect replaced it: they
  // came before the loss and go out before it is reported (under resetLock).
  std::vector<uint8_t> carried;
  std::atomic<bool> hasCarried{false};
  // Bytes received but not yet handed out; the reading side's alone.
  uint8_t readBuffer[1024];
  size_t readNext = 0;
  size_t readAvailable = 0;
  uint16_t check = aVALIDSS_TAG;
};

bool sValid(const SocketRef* r) { return r != nullptr && r->check == aVALIDSS_TAG; }

void sSleepMs(uint32_t ms) { aTime_MSSleep(ms); }

bool sConnectionLost(int e) { return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE; }

// Waits up to ms for events on fd, or for the wake-up descriptor. 1: fd is
// ready; 0: nothing within ms (or an interrupted wait); -1: woken.
int sWait(SocketRef* r, int fd, short events, int ms) {
  pollfd p[2] = {{fd, events, 0}, {r->wakeFd.load(), POLLIN, 0}};
  const nfds_t n = p[1].fd >= 0 ? 2 : 1;
  const int ready = poll(p, n, ms);
  if (ready <= 0) return 0;
  if (p[0].revents != 0) return 1;
  return -1;
}

// The connection of generation gen is gone: counted once, however many
// threads find out, and the next read or write makes a new one.
void sMarkLost(SocketRef* r, uint32_t gen) {
  std::lock_guard<std::mutex> hold(r->resetLock);
  if (r->lostGeneration == gen) return;
  r->lostGeneration = gen;
  ++r->losses;
  if (r->generation.load() == gen) r->flags &= ~kConnected;
}

aErr sApplyOptions(int s) {
  const int on = 1;
  const linger lin{1, 0};  // close resets the connection instead of lingering
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return aErrIO;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lin, sizeof lin) != 0) return aErrIO;
  // A new socket has no other status flag to keep.
  if (fcntl(s, F_SETFL, O_NONBLOCK) != 0) return aErrIO;
  return aErrNone;
}

// Connects s to the remote address as a blocking connect would, except that
// the owner's wake-up ends the wait (reported as ETIMEDOUT). 0 or the errno
// of the failure.
int sConnect(SocketRef* r, int s) {
  const auto* remote = reinterpret_cast<const sockaddr*>(&r->remote);
  if (r->wakeFd.load() < 0) {
    // Nothing can ask the first connection to stop before the stream
    // exists: a plain blocking connect, which to a local peer completes
    // without waiting in poll for the handshake. Interrupted, it goes on
    // and is waited for below.
    if (connect(s, remote, sizeof r->remote) == 0) return 0;
    if (errno != EINTR) return errno;
  } else {
    const int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return errno;
    if (connect(s, remote, sizeof r->remote) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return errno;
  }
  for (;;) {
    pollfd p[2] = {{s, POLLOUT, 0}, {r->wakeFd.load(), POLLIN, 0}};
    const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) return ETIMEDOUT;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Replaces the connection. seen is the generation the caller worked with: if
// another thread has reconnected since, its result stands.
aErr sReset(SocketRef* r, uint32_t seen) {
  std::lock_guard<std::mutex> hold(r->resetLock);
  if (r->generation.load() != seen) return (r->flags.load() & kConnected) ? aErrNone : aErrConnection;

  r->flags &= ~kConnected;
  const int old = r->fd.load();
  if (old >= 0) {
    // What the peer sent before the connection failed is still its answer
    // (a module replies, then restarts): keep it for the reading side.
    uint8_t chunk[1024];
    ssize_t n;
    while ((n = recv(old, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) r->carried.insert(r->carried.end(), chunk, chunk + n);
    if (!r->carried.empty()) r->hasCarried = true;
    // Ends the old connection and wakes a reader waiting on it; the number
    // itself stays open until the new connection takes it over.
    shutdown(old, SHUT_RDWR);
    sSleepMs(10);
  }

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return aErrIO;
  const int e = sConnect(r, s);
  if (e != 0) {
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

aErr sSocketGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
  auto* r = static_cast<SocketRef*>(reference);
  if (!sValid(r) || byte == nullptr) return aErrParam;
  if (r->readAvailable > 0) {
    *byte = r->readBuffer[r->readNext++];
    --r->readAvailable;
    return aErrNone;
  }
  if (r->hasCarried.load()) {
    std::lock_guard<std::mutex> hold(r->resetLock);
    const size_t n = std::min(r->carried.size(), sizeof r->readBuffer);
    std::copy(r->carried.begin(), r->carried.begin() + static_cast<long>(n), r->readBuffer);
    r->carried.erase(r->carried.begin(), r->carried.begin() + static_cast<long>(n));
    r->hasCarried = !r->carried.empty();
    if (n > 0) {
      r->readNext = 1;
      r->readAvailable = n - 1;
      *byte = r->readBuffer[0];
      return aErrNone;
    }
  }
  // A connection lost since the last read is reported once, even when the
  // writing side has already made a new one: bytes may have been lost with it.
  const uint32_t losses = r->losses.load();
  if (losses != r->reported) {
    r->reported = losses;
    return aErrConnection;
  }
  uint32_t gen = 0;
  if (sEnsureConnected(r, &gen) != aErrNone) return aErrConnection;

  if (sWait(r, r->fd.load(), POLLIN, static_cast<int>(std::min<uint32_t>(waitMs, INT_MAX))) <= 0) return aErrNotReady;

  const ssize_t n = recv(r->fd.load(), r->readBuffer, sizeof r->readBuffer, MSG_DONTWAIT);
  if (n > 0) {
    r->readNext = 1;
    r->readAvailable = static_cast<size_t>(n) - 1;
    *byte = r->readBuffer[0];
    return aErrNone;
  }
  // End of input (the peer closed its side) or a reset: the connection is
  // gone. The next read connects again.
  if (n == 0 || sConnectionLost(errno)) {
    sMarkLost(r, gen);
    r->reported = r->losses.load();
    return aErrConnection;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
  return aErrConnection;
}

aErr sSocketGet(uint8_t* byte, void* reference) { return sSocketGetWithin(byte, aSTREAM_READ_WAIT_MS, reference); }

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
      sMarkLost(r, gen);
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
    // The socket is full: wait for room, at most the retry delay. The
    // owner's wake-up ends the write: nobody waits for these bytes any more.
    if (sWait(r, r->fd.load(), POLLOUT, aSOCKET_RETRY_DELAY_MS) < 0) return aErrWrite;
  }
  return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* reference) { return sSocketWrite(byte, 1, reference); }

aErr sSocketWake(int wakeFd, void* reference) {
  auto* r = static_cast<SocketRef*>(reference);
  if (!sValid(r)) return aErrParam;
  r->wakeFd = wakeFd;
  return aErrNone;
}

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
  aStream_SetWakeProc(s, sSocketWake);
  aStream_SetGetWithinProc(s, sSocketGetWithin);
  *out = s;
  return aErrNone;
}
