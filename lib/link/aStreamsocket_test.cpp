/*
 * Exercises the reconnecting TCP socket stream against a Peer that listens on 127.0.0.1. The
 * SocketStream fixture creates a stream and accepts its connection before each test, so every test
 * starts connected, and TearDown destroys the stream. Tests end the peer's side by close, reset or
 * shutdown, stop the listener so reconnects fail or hang, and use an eventfd as the wake-up
 * descriptor. readByte repeats reads that report aErrNotReady until a deadline, as a polling
 * reader would.
 */
#include "link/aStreamsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The far end: a listening socket on 127.0.0.1 and the connections it takes.
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    // Port 0 in the bind lets the kernel pick a free port; getsockname reads back which one, in
    // network order, hence the ntohs.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closes the accepted connections first, then the listener if it is still open.
  ~Peer() {
    for (int fd : conns_) close(fd);
    stopListening();
  }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none comes within timeoutMs.
  int accept(int timeoutMs = 2000) {
    // Polls before accepting so that a connection that never comes yields -1 after timeoutMs
    // instead of blocking accept for ever.
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    const int fd = ::accept(listener_, nullptr, nullptr);
    // Only accepted descriptors are tracked; closeConn removes one so that the destructor does not
    // close it a second time.
    if (fd >= 0) conns_.push_back(fd);
    return fd;
  }
  void stopListening() {
    if (listener_ >= 0) close(listener_);
    // Setting -1 makes a second call, and the destructor, skip the close; connecting to the port
    // is refused from then on.
    listener_ = -1;
  }
  // Ends a connection with a reset, as a crashed or rebooted module does.
  void reset(int fd) {
    // Lingering on with a zero timeout makes close send a reset instead of an orderly end, and
    // drops any unsent data.
    const linger lin{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    closeConn(fd);
  }
  void closeConn(int fd) {
    close(fd);
    std::erase(conns_, fd);
  }
  // Collects up to n bytes and stops early when the deadline passes or the peer closes or fails.
  // It polls in 50 ms slices so the deadline is checked while nothing arrives, and it never asks
  // for more than is still missing, so bytes past n stay in the socket.
  static std::string receive(int fd, size_t n, int timeoutMs = 2000) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buf[256];
      const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

// Reads one byte, polling as the link engine does, for at most timeoutMs.
aErr readByte(aStream* s, uint8_t* b, int timeoutMs = 2000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  aErr err;
  do {
    err = aStream_Read(s, b, 1);
  } while (err == aErrNotReady && Clock::now() < end);
  return err;
}

class SocketStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, so no test starts without a connected
    // stream and an accepted peer side.
    ASSERT_EQ(aStream_CreateSocket(kLoopback, peer.port(), &s), aErrNone);
    conn = peer.accept();
    ASSERT_GE(conn, 0);
  }
  void TearDown() override {
    if (s != nullptr) {
      EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
  }
  Peer peer;
  aStream* s = nullptr;
  int conn = -1;
};

TEST(SocketStreamCreate, NoListener_FailsWithResourceAndNullStream) {
  uint16_t port;
  {
    // The Peer is destroyed at the end of this scope, so the port was free a moment ago and now
    // has no listener, and the connect is refused.
    Peer gone;
    port = gone.port();
  }
  // A non-null sentinel shows that the failure writes null into *out rather than leaving it
  // untouched.
  aStream* s = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, port, nullptr), aErrResource);
}

TEST_F(SocketStream, BytesCrossBothWays) {
  // Two writes must arrive as one contiguous "hello!" on the peer's side; reading 'x' then 'y'
  // checks that the read buffer hands out one byte per call, in order.
  ASSERT_EQ(aStream_Write(s, "hello", 5), aErrNone);
  ASSERT_EQ(aStream_Write(s, "!", 1), aErrNone);
  EXPECT_EQ(Peer::receive(conn, 6), "hello!");
  ASSERT_EQ(send(conn, "xy", 2, 0), 2);
  uint8_t b = 0;
  ASSERT_EQ(readByte(s, &b), aErrNone);
  EXPECT_EQ(b, 'x');
  ASSERT_EQ(readByte(s, &b), aErrNone);
  EXPECT_EQ(b, 'y');
}

TEST_F(SocketStream, IdleRead_WaitsBeforeNotReady) {
  // A polling reader must not spin: an idle read blocks for a while.
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  // Only half the wait is required as a lower bound, which leaves slack for timer granularity.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(aSTREAM_READ_WAIT_MS / 2));
}

// The ways a module's end of the connection goes away.
enum class Ending { Close, Reset, HangUp };

class SocketStreamEnding : public SocketStream, public ::testing::WithParamInterface<Ending> {
 protected:
  // Close sends an orderly end, Reset sends a reset, and HangUp shuts down both directions while
  // the peer keeps its descriptor open.
  void end() {
    switch (GetParam()) {
      case Ending::Close:
        peer.closeConn(conn);
        break;
      case Ending::Reset:
        peer.reset(conn);
        break;
      case Ending::HangUp:
        shutdown(conn, SHUT_RDWR);
        break;
    }
  }
};

TEST_P(SocketStreamEnding, ReadReportsTheLossOnceThenConnectsAgain) {
  end();
  uint8_t b;
  // The first read reports the loss and does not reconnect yet; the raw read after it makes the
  // reconnect and, with nothing sent, returns aErrNotReady.
  EXPECT_EQ(readByte(s, &b), aErrConnection);
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);  // connects again; nothing sent yet
  const int again = peer.accept();
  ASSERT_GE(again, 0) << "no reconnect after the loss";
  ASSERT_EQ(send(again, "z", 1, 0), 1);
  ASSERT_EQ(readByte(s, &b), aErrNone);
  EXPECT_EQ(b, 'z');
}

INSTANTIATE_TEST_SUITE_P(Endings, SocketStreamEnding, ::testing::Values(Ending::Close, Ending::Reset, Ending::HangUp),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::Close:
                               return "OrderlyClose";
                             case Ending::Reset:
                               return "Reset";
                             default:
                               return "HangUp";
                           }
                         });

// A module whose listener takes no more connections: connecting again hangs
// until the kernel gives up. The wake-up ends that wait.
TEST_F(SocketStream, WakeDescriptor_EndsAReconnectThatHangs) {
  peer.stopListening();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Backlog 0 together with the three queued non-blocking connects fills the accept queue, so the
  // stream's later reconnect waits inside connect.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  aStream* hanging = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, ntohs(a.sin_port), &hanging), aErrNone);
  const int first = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  // Fill the queue of connections waiting to be taken; later ones hang.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(c);
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  ASSERT_EQ(aStream_WatchWake(hanging, wake), aErrNone);
  const linger lin{1, 0};
  // The first connection is ended with a reset, so the next read reports the loss with
  // aErrConnection.
  setsockopt(first, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  close(first);
  uint8_t b;
  EXPECT_EQ(readByte(hanging, &b), aErrConnection);
  // After 200 ms the waker adds 1 to the eventfd counter (a write takes 8 bytes), which makes the
  // descriptor readable while the reconnect is waiting.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  const auto start = Clock::now();
  EXPECT_EQ(aStream_Read(hanging, &b, 1), aErrConnection);  // the reconnect, ended by the wake-up
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));  // the kernel retries after a second
  waker.join();
  EXPECT_EQ(aStream_Destroy(&hanging), aErrNone);
  for (int c : queued) close(c);
  close(listener);
  close(wake);
}

TEST_F(SocketStream, WakeDescriptor_EndsReadAndStalledWriteAtOnce) {
  // An initial count of 1 makes the eventfd readable at once, so the read returns aErrNotReady
  // without waiting, and the 64 MiB write returns aErrWrite as soon as it would wait for room.
  const int wake = eventfd(1, EFD_CLOEXEC);  // readable from the start
  ASSERT_GE(wake, 0);
  ASSERT_EQ(aStream_WatchWake(s, wake), aErrNone);
  uint8_t b;
  auto start = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(aSTREAM_READ_WAIT_MS / 2));
  // The peer never reads: without the wake-up this write would retry for
  // aSOCKET_MAX_SEND_RETRY * aSOCKET_RETRY_DELAY_MS.
  std::vector<uint8_t> big(64u << 20, 0x55);
  start = Clock::now();
  EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrWrite);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(aSOCKET_MAX_SEND_RETRY * aSOCKET_RETRY_DELAY_MS / 2));
  // The watch is cleared with -1 before the eventfd is closed.
  ASSERT_EQ(aStream_WatchWake(s, -1), aErrNone);
  close(wake);
}

TEST_F(SocketStream, PeerReset_WriteReconnectsAndDelivers) {
  peer.reset(conn);
  // The 20 ms pause lets the reset reach the stream's socket, so the write sees a broken
  // connection rather than a working one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reset arrive
  // The accept runs on its own thread while the write reconnects and sends on this one.
  std::thread acceptor([&] { conn = peer.accept(); });
  const aErr err = aStream_Write(s, "abc", 3);
  acceptor.join();
  ASSERT_EQ(err, aErrNone);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(Peer::receive(conn, 3), "abc");
  // The reader still learns that the old connection went, once.
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
  ASSERT_EQ(send(conn, "q", 1, 0), 1);
  ASSERT_EQ(readByte(s, &b), aErrNone);
  EXPECT_EQ(b, 'q');
}

TEST_F(SocketStream, PeerGoneForGood_WriteEndsWithConnectionError) {
  // The listener is stopped before the reset, so the write's single reconnect is refused and the
  // later read's reconnect fails as well.
  peer.stopListening();
  peer.reset(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(aStream_Write(s, "abc", 3), aErrConnection);
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
}

TEST_F(SocketStream, PeerNeverReads_WriteGivesUpAfterBoundedRetries) {
  // More than the two socket buffers can hold, so sending stalls for good.
  std::vector<uint8_t> big(64u << 20, 0x55);
  const auto start = Clock::now();
  // Each stall may retry aSOCKET_MAX_SEND_RETRY times, waiting aSOCKET_RETRY_DELAY_MS each time
  // (10 × 60 = 600 ms), so 10 s is a generous bound.
  EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrWrite);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SocketStream, ReaderAndWriterThreads_ShareTheStream) {
  // An echo peer: what the writer thread sends comes back to the reader.
  std::thread echo([&] {
    std::string got = Peer::receive(conn, 2000, 5000);
    send(conn, got.data(), got.size(), 0);
  });
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    // 2000 bytes go out in 50 writes of 40 bytes from a second thread, while this thread reads, so
    // both procedures run on the stream at once.
    for (size_t i = 0; i < sent.size(); i += 40) aStream_Write(s, sent.data() + i, 40);
  });
  std::string back;
  uint8_t b;
  while (back.size() < sent.size() && readByte(s, &b, 5000) == aErrNone) back.push_back(static_cast<char>(b));
  writer.join();
  echo.join();
  EXPECT_EQ(back, sent);
}

}  // namespace
