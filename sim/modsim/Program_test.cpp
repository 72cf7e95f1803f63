// Runs the modsim program and talks to it over 127.0.0.1 and a
// pseudo-terminal, as scripts and the device library's tests do.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/stop_process.h"
#include "testing/test_io.h"

// posix_spawn takes the environment as an argument; passing environ gives the child this test's
// own environment.
extern char** environ;

namespace qvsim {
namespace {

using namespace testio;

// Each test gets a fresh temporary directory for node paths, logs and flash output; the destructor
// stops any program still running before that directory is deleted.
class Program : public testing::Test {
 protected:
  Program() {
    char tmpl[] = "/tmp/modsim_prog_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Program() override {
    stop();
    if (out_fd >= 0) close(out_fd);
    std::filesystem::remove_all(dir);
  }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QV_BIN_DIR) + "/modsim");
    int p[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child, while the dup2 onto descriptor
    // 1 yields a copy without that flag, so the program's stdout stays connected after exec.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // ASSERT in a void method only returns from start; the test then goes on with pid still -1 and
    // out_fd closed to reads.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end, so once the program exits, reads on out_fd end instead of
    // waiting for the full timeout.
    close(p[1]);
    out_fd = p[0];
  }

  // Next line the program printed, or empty after 5 s.
  std::string line() {
    std::string s;
    for (;;) {
      // Reads one byte at a time so no bytes beyond the newline are consumed; a timeout or end of
      // output returns the part read so far.
      Bytes b = read_n(out_fd, 1, 5000);
      if (b.empty() || b[0] == '\n') return s;
      s += char(b[0]);
    }
  }

  // Sends the signal and returns the exit status (-1: did not end).
  int stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    const qvtest::Ended e = qvtest::StopProcess(pid, sig);
    // Clearing pid keeps the destructor from signalling a process that has already been reaped.
    pid = -1;
    if (e.killed) return -1;
    // A death by signal is reported as 128 plus the signal number, the shell convention, so it
    // never equals a clean exit code.
    return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : 128 + WTERMSIG(e.status);
  }

  std::string dir;
  pid_t pid = -1;
  int out_fd = -1;
};

TEST_F(Program, TcpAndPty_AnnouncedAnsweredLoggedAndEndsOnSigterm) {
  start({"--tcp", "0", "--pty", "--node-dir", dir, "--serial", "40F5849A", "--model", "0x12",
         "--version", "2.15.1", "--build", "300", "--address", "4", "--log", dir + "/rx.log"});
  // The announcements come in a fixed order: TCP listener, then the pseudo-terminal, then the node
  // path.
  const std::string tcp_line = line();
  ASSERT_EQ(tcp_line.rfind("listening tcp 127.0.0.1:", 0), 0u) << tcp_line;
  const std::string pty_line = line();
  ASSERT_EQ(pty_line.rfind("listening pty /dev/pts/", 0), 0u) << pty_line;
  const std::string node_line = line();
  EXPECT_EQ(node_line, "node " + dir + "/quorvanta.40F5849A");

  // The port is everything after the last colon of the announcement, since --tcp 0 lets the system
  // choose it.
  int s = connect_loopback(uint16_t(std::stoi(tcp_line.substr(tcp_line.rfind(':') + 1))));
  ASSERT_GE(s, 0);
  write_all(s, {0xAD, 0x00, 0x04, 2, 0x49, 0xFF});
  EXPECT_EQ(read_n(s, 10), (Bytes{0x04, 0x00, 0x04, 6, 0x49, 0xFF, 0x00, 0x00, 0x01, 0x2C}));
  close(s);

  // substr(14) skips "listening pty " to leave the device path; the node path must answer the same
  // request in the same way as the device.
  for (const std::string& path : {pty_line.substr(14), dir + "/quorvanta.40F5849A"}) {
    int fd = open_line(path);
    ASSERT_GE(fd, 0) << path;
    write_all(fd, {0x04, 3, 0x03, 0x48, 0x20});
    EXPECT_EQ(read_n(fd, 6), (Bytes{0x04, 4, 0x03, 0x08, 0x00, 0x12})) << path;
    close(fd);
  }

  EXPECT_EQ(stop(), 0);
  struct stat st;
  // After SIGTERM the node must be gone from the directory; lstat checks the path itself rather
  // than what it points to.
  EXPECT_NE(lstat((dir + "/quorvanta.40F5849A").c_str(), &st), 0) << "node left behind";
  std::ifstream log(dir + "/rx.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("rx AD 00\nrx 04 02 49 FF\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("rx 04 03 03 48 20\n"), std::string::npos) << text.str();
}

TEST_F(Program, Sigint_EndsCleanly) {
  start({"--tcp", "0"});
  // Waiting for the first announcement makes the signal arrive after startup rather than during
  // it.
  ASSERT_FALSE(line().empty());
  EXPECT_EQ(stop(SIGINT), 0);
}

TEST_F(Program, BadArgument_ExitsWithUsageError) {
  start({"--tcp", "0", "--address", "5"});
  // line() returns empty here because the program exits without writing, so its end of output
  // closes the pipe.
  EXPECT_EQ(line(), "");  // nothing announced
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(Program, MuteSwitch_SilentUntilSigusr1_Sigusr2DropsConnection) {
  start({"--tcp", "0", "--address", "4", "--mute"});
  const std::string l = line();
  ASSERT_FALSE(l.empty());
  int s = connect_loopback(uint16_t(std::stoi(l.substr(l.rfind(':') + 1))));
  ASSERT_GE(s, 0);
  write_all(s, {0xAD, 0x00});
  EXPECT_EQ(read_n(s, 2, 300), Bytes{});
  kill(pid, SIGUSR1);
  Bytes got;
  // Signal delivery is asynchronous, so the request is resent every 50 ms, up to about 5 s, until
  // the module starts answering.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    write_all(s, {0xAD, 0x00});
    got = read_n(s, 2, 50);
  }
  EXPECT_EQ(got, (Bytes{0x04, 0x00}));
  kill(pid, SIGUSR2);
  EXPECT_TRUE(sees_end(s));
  close(s);
}

TEST_F(Program, UpgradeSwitches_ReachTheUpgradeEntity) {
  start({"--tcp", "0", "--address", "4", "--block-size", "256", "--wrong-sum", "1"});
  const std::string l = line();
  ASSERT_FALSE(l.empty());
  int s = connect_loopback(uint16_t(std::stoi(l.substr(l.rfind(':') + 1))));
  ASSERT_GE(s, 0);
  write_all(s, {0x04, 7, 0x5F, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00,  // prepare in loader RAM
                0x04, 3, 0x5F, 0x01, 0x09,                          // one data byte
                0x04, 2, 0x5F, 0x04});                              // sum
  // --wrong-sum 1 alters only the first sum reply, so the sum of the single data byte 9 is
  // reported off by one.
  EXPECT_EQ(read_n(s, 7 + 5 + 9), (Bytes{0x04, 5, 0x5F, 0x07, 0x00, 0x01, 0x00,  // block size 256
                                         0x04, 3, 0x5F, 0x01, 0x01,
                                         0x04, 7, 0x5F, 0x07, 0x00, 0x00, 0x00, 0x00, 0x0A}));  // 9 + 1
  close(s);
}

TEST_F(Program, FlashOut_RecordsEachModuleOnExit) {
  const std::string out = dir + "/flash.out";
  start({"--tcp", "0", "--address", "4", "--serial", "40F5849A", "--behind", "6:BADCAFE:14:1.0.0:1",
         "--flash-out", out});
  const std::string l = line();
  ASSERT_FALSE(l.empty());
  int s = connect_loopback(uint16_t(std::stoi(l.substr(l.rfind(':') + 1))));
  ASSERT_GE(s, 0);
  write_all(s, {0x04, 7, 0x5F, 0x03, 0x00, 0x10, 0x00, 0x01, 0x00,  // prepare in loader RAM
                0x04, 4, 0x5F, 0x01, 0x0A, 0x00,                    // two data bytes
                0x04, 2, 0x5F, 0x02});                              // load
  EXPECT_EQ(read_n(s, 7 + 5 + 5).size(), 17u);
  close(s);
  ASSERT_EQ(stop(), 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The length 119 is passed because the expected text holds a zero byte, which would end a plain
  // C string there.
  EXPECT_EQ(text.str(), std::string("module 40F5849A tcp\nloader 10000100 2\n\x0A\x00\nflash 00000000 0\n\n"
                                    "module 0BADCAFE behind\nloader 00000000 0\n\nflash 00000000 0\n\n", 119));
}

TEST_F(Program, PortInUse_ExitsWithFailure) {
  // Binding to port 0 and then listening takes a free loopback port; getsockname reads back which
  // one was assigned.
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  start({"--tcp", std::to_string(ntohs(a.sin_port))});
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = -1;
  // The socket is closed only after the program has exited, so the port stays occupied while the
  // program tries to listen on it.
  close(busy);
  // A port that cannot be used gives exit status 1, distinct from the status 2 of a rejected
  // command line.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace qvsim
