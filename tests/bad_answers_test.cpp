// An update server that answers without end, or at a trickle, must not hold
// "-G" or "-J" for ever nor take the machine's memory: each request ends
// with an error within a bounded time (about a minute for a trickle, the
// floor every transfer is granted), and nothing already stored is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr const char* kSerial = "40F5849A";

class BadAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    TrialDevice device;
    device.serial = 0x40F5849A;
    device.builds = {{"99528558", "2.11.2"}, {"99528001", "2.9.0"}};
    make_birds(device, work_.path() / "birds");
    device.jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";
    add_device(data(), device);
    // One build already stored and recorded.
    TrialServer server(data());
    ASSERT_EQ(updater(server.url(), {"-G", "-d", kSerial, "-b", "99528001"}).exit_code, 0);
    settings_ = read_file(device_dir() / ".settings");
    stored_ = read_file(device_dir() / "99528001.bird");
  }

  fs::path data() const { return work_.path() / "data"; }
  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir() const { return store() / "updater" / kSerial; }

  ProgramResult updater(const std::string& url, std::vector<std::string> args, int timeout_s = 60) {
    args.insert(args.end(), {"-u", url, "-i", store().string()});
    return run_updater(args, false, timeout_s);
  }

  void expect_nothing_lost(const std::string& what) {
    EXPECT_EQ(read_file(device_dir() / ".settings"), settings_) << what;
    EXPECT_EQ(read_file(device_dir() / "99528001.bird"), stored_) << what;
    EXPECT_FALSE(fs::exists(device_dir() / "99528558.bird")) << what;
  }

  TempDir work_;
  std::string settings_;
  std::string stored_;
};

long max_child_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

// An answer that never ends stops at the size an answer may have: at once
// on a fast connection, with the memory it takes bounded.
TEST_F(BadAnswers, EndlessAnswer_EndsWithAnErrorAndBoundedMemory) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    const char* command;
    const char* message;
  } cases[] = {
      {"endless ping answer", {"--endless", "hi=x"}, "-G", "Server request failed for http://127.0.0.1:"},
      {"endless build query answer", {"--endless", "qu=ok\\n"}, "-G", "No build information for device"},
      {"endless image", {"--body", "bird=ok\\n", "--endless", "bird=AAAA"}, "-G", "Download failed"},
      {"endless token answer", {"--endless", "ent_jwt=x"}, "-J", "Failed to retrieve jwt for 40F5849A"},
  };
  for (const auto& c : cases) {
    TrialServer server(data(), c.switches);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = updater(server.url(), {c.command, "-d", kSerial});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_LT(seconds.count(), 45) << c.what;
    if (std::string(c.command) == "-G") {
      EXPECT_EQ(r.exit_code, 1) << c.what;
    }
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    EXPECT_LT(max_child_rss_mib(), 1024) << c.what;
    expect_nothing_lost(c.what);
  }
}

// Two bytes a second would keep a transfer going for ever: each ends with
// an error once it has taken longer than its size allows beyond the floor.
TEST_F(BadAnswers, TrickledAnswer_EndsWithAnErrorWithinBoundedTime) {
  TrialServer image(data(), {"--trickle", "bird=2"});
  const std::string long_token = std::string(400, 'a') + ".bb.cc";
  TrialServer token(data(), {"--body", "ent_jwt=ok\\n" + long_token + "\\n", "--trickle", "ent_jwt=2"});
  const auto start = std::chrono::steady_clock::now();
  auto timed = [&](const std::string& url, std::vector<std::string> args) {
    ProgramResult r = updater(url, std::move(args), 150);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return std::make_pair(r, seconds.count());
  };
  auto get = std::async(std::launch::async, timed, image.url(), std::vector<std::string>{"-G", "-d", kSerial});
  auto jwt = std::async(std::launch::async, timed, token.url(), std::vector<std::string>{"-J", "-d", kSerial});
  const auto [g, g_seconds] = get.get();
  const auto [j, j_seconds] = jwt.get();

  EXPECT_FALSE(g.timed_out);
  EXPECT_LT(g_seconds, 100);
  EXPECT_EQ(g.exit_code, 1);
  EXPECT_THAT(g.err, HasSubstr("Download failed"));
  EXPECT_FALSE(j.timed_out);
  EXPECT_LT(j_seconds, 100);
  EXPECT_THAT(j.err, HasSubstr("Failed to retrieve jwt for 40F5849A"));
  expect_nothing_lost("trickle");
}

}  // namespace
