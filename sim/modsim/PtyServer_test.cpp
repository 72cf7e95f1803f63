/*
 * Exercises PtyServer against a real pseudo-terminal. Each test gets a fresh temporary directory,
 * a module at address 6 with serial 0xABCD, and a server that places its node link in that
 * directory. The tests check the link's name and target, a full request and reply through the
 * node, an immediate zero-byte read when nothing has arrived, a host closing and reopening the
 * line, the hang-up and move of the node on replug, that the loop sleeps while idle, and that
 * destroying the server removes the node.
 */
#include "sim/modsim/PtyServer.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/test_io.h"

namespace qvsim {
namespace {

using namespace testio;

std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  // One byte is kept back from the buffer; readlink adds no terminator, so the string is built
  // from the returned count, and a failed call (no link there) gives an empty string.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

class Pty : public testing::Test {
 protected:
  Pty() {
    char tmpl[] = "/tmp/modsim_pty_XXXXXX";
    dir = mkdtemp(tmpl);
    ModuleConfig c;
    c.address = 6;
    c.serial = 0xABCD;
    module = std::make_unique<SimModule>(c);
    server = std::make_unique<PtyServer>(*module, dir);
  }
  ~Pty() override {
    // The server is destroyed first so its destructor removes the node link and stops the thread
    // that uses the module before remove_all runs.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<SimModule> module;
  std::unique_ptr<PtyServer> server;
};

TEST_F(Pty, SlaveAndDriverNode_AreTheSameAnsweringLine) {
  EXPECT_EQ(server->node_path(), dir + "/quorvanta.0000ABCD");
  EXPECT_EQ(link_target(server->node_path()), server->slave_path());
  int fd = open_line(server->node_path());
  ASSERT_GE(fd, 0);
  // A synchronisation packet, then a three-byte packet for address 6 that starts with command 3
  // (the system entity).
  write_all(fd, {0xAD, 0x00, 0x06, 3, 0x03, 0x49, 0x20});
  // The address packet 06 00 comes first, then a seven-byte reply whose last two bytes, read
  // separately, are AB CD from the configured serial.
  EXPECT_EQ(read_n(fd, 9), (Bytes{0x06, 0x00, 0x06, 7, 0x03, 0x09, 0x00, 0x00, 0x00}));
  EXPECT_EQ(read_n(fd, 2, 100), (Bytes{0xAB, 0xCD}));
  close(fd);
}

TEST_F(Pty, DriverNodeOpenedPlain_ReadWithNothingThere_ZeroBytesAtOnce) {
  int fd = open(server->node_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t b;
  EXPECT_EQ(read(fd, &b, 1), 0) << "errno " << errno;
  write_all(fd, {0xAD, 0x00});
  EXPECT_EQ(read_n(fd, 2), (Bytes{0x06, 0x00}));
  close(fd);
}

TEST_F(Pty, HostClosesAndReopens_LineStillAnswers) {
  for (int i = 0; i < 2; ++i) {
    int fd = open_line(server->slave_path());
    ASSERT_GE(fd, 0);
    write_all(fd, {0xAD, 0x00});
    EXPECT_EQ(read_n(fd, 2), (Bytes{0x06, 0x00})) << i;
    close(fd);
  }
}

TEST_F(Pty, Replug_HostSeesHangupAndNodeMovesToNewLine) {
  int fd = open_line(server->slave_path());
  ASSERT_GE(fd, 0);
  server->replug();
  EXPECT_TRUE(sees_end(fd));
  close(fd);
  // The reopen happens on the server thread after the hang-up; this polls for up to 200 × 5 ms = 1
  // s.
  for (int i = 0; i < 200 && server->opens() < 2; ++i) usleep(5000);
  ASSERT_EQ(server->opens(), 2u);
  EXPECT_EQ(link_target(server->node_path()), server->slave_path());
  fd = open_line(server->node_path());
  ASSERT_GE(fd, 0);
  write_all(fd, {0xAD, 0x00});
  EXPECT_EQ(read_n(fd, 2), (Bytes{0x06, 0x00}));
  close(fd);
}

TEST_F(Pty, HostOnLineWithRouteHeld_LoopSleeps) {
  int fd = open_line(server->slave_path());
  ASSERT_GE(fd, 0);
  write_all(fd, {0xAD, 0x00, 0xAF, 1, 1});
  ASSERT_EQ(read_n(fd, 2).size(), 2u);
  const uint64_t before = server->wakeups();
  usleep(300000);
  // heartbeat_ms keeps its default of 0, so a held route schedules nothing; fewer than 5 loop
  // passes in 300 ms shows that poll blocks.
  EXPECT_LT(server->wakeups() - before, 5u);
  close(fd);
}

TEST_F(Pty, ServerGone_NodeRemoved) {
  const std::string node = server->node_path();
  server.reset();
  struct stat st;
  // lstat rather than stat, so a link whose target is gone would still be seen as present.
  EXPECT_NE(lstat(node.c_str(), &st), 0);
}

}  // namespace
}  // namespace qvsim
