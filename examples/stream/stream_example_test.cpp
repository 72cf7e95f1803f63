// The example as the README shows it, against the modsim program on
// 127.0.0.1: samples printed until interrupted, a store slot and factory data
// through files.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/process.h"
#include "testing/stop_process.h"

namespace {

using namespace qvtest;

// Reads the whole file as bytes; a file that cannot be opened (such as the watch output before the
// child creates it) reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StreamExample : public testing::Test {
 protected:
  void SetUp() override {
    // The simulator is given port 0, and the port it actually reports through port() is what every
    // example run connects to.
    sim = std::make_unique<Program>(
        std::vector<std::string>{program("modsim"), "--tcp", "0", "--address", "6", "--stream-rate", "50"});
    target = "127.0.0.1:" + std::to_string(sim->port());
  }
  RunResult Example(std::vector<std::string> words) {
    words.insert(words.begin(), {program("stream_example"), "--tcp", target});
    RunOptions o;
    o.timeout_ms = 20000;
    return run(words, o);
  }

  TempDir dir;
  std::unique_ptr<Program> sim;
  std::string target;
};

TEST_F(StreamExample, WatchPrintsSamplesUntilInterrupted) {
  const std::string out = dir / "watch.txt";
  // Forked by hand rather than through run(): watch only ends on a signal, and its stdout must
  // land in a file the parent can read while it runs.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    const std::string path = program("stream_example");
    execl(path.c_str(), "stream_example", "--tcp", target.c_str(), "watch", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  // Polls every 20 ms for at most 10 s until three sample lines are in, so SIGINT only arrives
  // once streaming is under way.
  while (std::chrono::steady_clock::now() < end) {
    text = Slurp(out);
    if (std::count(text.begin(), text.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exiting with status 0 and not being killed shows that the example's sigwait took the SIGINT.
  const Ended ended = StopProcess(pid, SIGINT);
  EXPECT_FALSE(ended.killed);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0);
  // "TIMESTAMP 22 VALUE", values counting from 0.
  std::istringstream lines(Slurp(out));
  unsigned long long timestamp = 0;
  unsigned option = 0, value = 0, expected = 0;
  // Every sample is checked in order, so a dropped or repeated sample breaks the count.
  while (lines >> timestamp >> option >> value) {
    EXPECT_EQ(option, 22u);
    EXPECT_EQ(value, expected++);
  }
  EXPECT_GE(expected, 3u);
}

TEST_F(StreamExample, SlotAndFactoryDataGoThroughFiles) {
  std::string data;
  // Each byte is i*13 truncated to eight bits, so i = 20 gives 260, stored as 4.
  for (int i = 0; i < 100; ++i) data += char(i * 13);
  std::ofstream(dir / "in.bin", std::ios::binary) << data;
  EXPECT_EQ(Example({"slot-load", "0", "1", dir / "in.bin"}).exit_code, 0);
  EXPECT_EQ(Example({"slot-dump", "0", "1", dir / "out.bin"}).exit_code, 0);
  EXPECT_EQ(Slurp(dir / "out.bin"), data);

  EXPECT_EQ(Example({"factory-load", "5", dir / "in.bin"}).exit_code, 0);
  EXPECT_EQ(Example({"factory-dump", "5", dir / "f5.bin"}).exit_code, 0);
  EXPECT_EQ(Slurp(dir / "f5.bin"), data);

  // Store 7 is expected to be refused; report() then prints "... failed: ..." and returns 1.
  const RunResult missing = Example({"slot-dump", "7", "0", dir / "x.bin"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("failed"), std::string::npos);
  // With only a store and no slot or file, the arguments match no verb's form, so the usage path
  // returns 2.
  EXPECT_EQ(Example({"slot-dump", "0"}).exit_code, 2);
}

}  // namespace
