/*
 * Checks the serial stream against a pseudo-terminal pair: the stream opens the terminal side
 * while the test reads and writes the other side as the device. The cases cover the settings each
 * argument produces, raw mode on open and restoration on destroy, arguments refused before the
 * device is touched, a non-terminal device, bytes crossing unchanged, the pacing of an idle read
 * and a read after the other side closes.
 */
#include "link/aStreamSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stream opens the terminal side, the test plays the device.
using Pty = qvtest::PtyPair;

TEST(SerialStream, SettingsFollowTheArguments) {
  struct Case {
    int baudIndex;
    bool parity;
    int dataBits, stopBits;
    speed_t speed;
    uint32_t rate;
    tcflag_t size;
  } cases[] = {
      {0, false, 0, 0, B2400, 2400, CS8},     {1, true, 0, 0, B4800, 4800, CS8},
      {2, false, 0, 1, B9600, 9600, CS8},     {3, false, 1, 0, B19200, 19200, CS7},
      {4, false, 0, 0, B38400, 38400, CS8},   {5, false, 0, 0, B57600, 57600, CS8},
      {6, true, 1, 1, B115200, 115200, CS7},  {7, false, 0, 0, B230400, 230400, CS8},
      {8, false, 0, 0, B0, 0, CS8},           {-1, false, 0, 0, B0, 0, CS8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baudIndex);
    const termios t = aSerial_RawSettings(c.baudIndex, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
    // PARODD is never set, so enabled parity is always even.
    EXPECT_EQ((t.c_cflag & PARODD) != 0, false);
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 1);
    EXPECT_TRUE((t.c_cflag & CREAD) && (t.c_cflag & CLOCAL) && (t.c_iflag & IGNBRK));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(aSerial_BaudRate(c.baudIndex), c.rate);
  }
}

TEST(SerialStream, OpenAppliesRawModeAndDestroyRestores) {
  // A pseudo-terminal keeps its own idea of character size and parity, so
  // only speed and processing are checked on the device itself.
  Pty pty;
  const termios before = pty.settings();
  ASSERT_TRUE(before.c_lflag & ICANON);
  aStream* s = nullptr;
  // Index 7 opens at 230400, checked just below as B230400.
  ASSERT_EQ(aStream_CreateSerial(pty.path(), 7, false, 0, 0, &s), aErrNone);
  const termios t = pty.settings();
  EXPECT_EQ(cfgetospeed(&t), B230400);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "line discipline still cooks the bytes";
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  ASSERT_EQ(aStream_Destroy(&s), aErrNone);
  const termios after = pty.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "settings not restored";
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << "settings not restored";
}

TEST(SerialStream, RefusedArguments_DoNotTouchTheDevice) {
  struct Case {
    const char* device;
    int dataBits, stopBits;
    aErr expect;
  } cases[] = {
      {"/nonexistent/tty", 2, 0, aErrResource},
      {"/nonexistent/tty", 0, 2, aErrResource},
      {"/nonexistent/tty", -1, 0, aErrResource},
      {nullptr, 0, 0, aErrResource},
      {"/nonexistent/tty", 0, 0, aErrNotFound},
  };
  for (const auto& c : cases) {
    // A non-null start value shows that each failure writes null to *out.
    aStream* s = reinterpret_cast<aStream*>(0x1);
    // The first four cases fail the argument checks; the last passes them and fails at open
    // because the file does not exist.
    EXPECT_EQ(aStream_CreateSerial(c.device, 6, false, c.dataBits, c.stopBits, &s), c.expect);
    EXPECT_EQ(s, nullptr);
  }
  // One character over aSERIAL_MAXPATH.
  std::string longPath(aSERIAL_MAXPATH + 1, 'x');
  aStream* s = nullptr;
  EXPECT_EQ(aStream_CreateSerial(longPath.c_str(), 6, false, 0, 0, &s), aErrResource);
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, nullptr), aErrResource);
}

TEST(SerialStream, NotATerminal_FailsWithIOAndClosesIt) {
  aStream* s = nullptr;
  // /dev/null opens but has no terminal settings, so tcgetattr fails and the stream is destroyed
  // again.
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, &s), aErrIO);
  EXPECT_EQ(s, nullptr);
}

class SerialLine : public ::testing::Test {
 protected:
  // Index 6 is 115200, with eight data bits, no parity and one stop bit.
  void SetUp() override { ASSERT_EQ(aStream_CreateSerial(pty.path(), 6, false, 0, 0, &s), aErrNone); }
  void TearDown() override {
    if (s != nullptr) aStream_Destroy(&s);
  }
  Pty pty;
  aStream* s = nullptr;
};

TEST_F(SerialLine, BytesCrossBothWaysUnchanged) {
  // The explicit length keeps the embedded NUL byte in the string.
  const std::string out("\r\n\x00\xff\x03\x11", 6);  // bytes a cooked line would alter
  ASSERT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
  EXPECT_EQ(pty.receive(out.size()), out);
  ASSERT_EQ(write(pty.master(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  std::string in(out.size(), '\0');
  const auto end = Clock::now() + std::chrono::seconds(2);
  aErr err;
  // Retries until the read succeeds or two seconds pass.
  while ((err = aStream_Read(s, in.data(), in.size())) == aErrNotReady && Clock::now() < end) {
  }
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(in, out);
}

TEST_F(SerialLine, IdleRead_WaitsBeforeNotReady) {
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  // Half the interval is enough to show the read waited in poll instead of returning at once.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(aSTREAM_READ_WAIT_MS / 2));
}

TEST_F(SerialLine, OtherSideGone_ReadFailsInsteadOfWaitingForEver) {
  pty.close_master();
  uint8_t b;
  aErr err = aErrNotReady;
  // A few tries allow for reads that end as not ready before the hang-up is seen.
  for (int i = 0; i < 5 && err == aErrNotReady; ++i) err = aStream_Read(s, &b, 1);
  EXPECT_EQ(err, aErrIO);
}

}  // namespace
