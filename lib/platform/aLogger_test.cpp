/*
 * Google Test checks of aLogger whose callbacks report through global atomics, because a callback
 * receives only the file and the owner value. gSelf gives a callback its own logger handle so it
 * can try to disable or destroy itself from the worker thread. The fixture resets every global in
 * SetUp and polls gCalls to wait for the worker.
 */
#include "platform/aLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/aTime.h"

namespace {

namespace fs = std::filesystem;

// Atomic because the worker writes these while the test thread reads them.
std::atomic<int> gCalls{0};
std::atomic<uint32_t> gOwner{0};
std::atomic<int> gSelfResult{-1};
std::atomic<aLoggerHandle> gSelf{nullptr};

void sWriteTick(aFileHandle file, uint32_t owner) {
  gOwner = owner;
  // Only the first three calls write, so the file content is exact however often the worker calls
  // back.
  if (gCalls++ < 3) aFile_Printf(file, "tick\n");
  // The worker loop has no pause of its own, so the callback sleeps to avoid spinning.
  aTime_MSSleep(1);
}

void sDisableSelf(aFileHandle, uint32_t) {
  // Runs on the worker, so Disable returns aErrNone without stopping anything.
  gSelfResult = aLogger_Disable(gSelf.load());
  ++gCalls;
  aTime_MSSleep(1);
}

void sDestroySelf(aFileHandle, uint32_t) {
  aLoggerHandle self = gSelf.load();
  // A local copy is passed, so the test's own handle is never touched from the worker.
  gSelfResult = aLogger_Destroy(&self);
  ++gCalls;
  aTime_MSSleep(1);
}

struct LoggerFixture : ::testing::Test {
  fs::path dir;
  std::string log;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "aLoggerXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    log = (dir / "packets.log").string();
    gCalls = 0;
    gOwner = 0;
    gSelfResult = -1;
    gSelf = nullptr;
  }
  void TearDown() override { fs::remove_all(dir); }
  static void waitForCalls(int n) {
    // Gives up after about 5000 one-millisecond sleeps, leaving a missed target for the assertions
    // to report.
    for (int i = 0; i < 5000 && gCalls < n; ++i) aTime_MSSleep(1);
  }
  std::string content() const {
    std::ifstream in(log);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(LoggerFixture, Create_RefusesMissingCallbackOrFile) {
  EXPECT_EQ(aLogger_Create(1, nullptr, log.c_str()), nullptr);
  EXPECT_EQ(aLogger_Create(1, sWriteTick, nullptr), nullptr);
  EXPECT_EQ(aLogger_Create(1, sWriteTick, dir.c_str()), nullptr) << "a directory is no log file";
  EXPECT_EQ(aLogger_Create(1, sWriteTick, (dir / "no" / "such").c_str()), nullptr);
}

TEST_F(LoggerFixture, InvalidHandle_IsRefusedButDestroyIsHarmless) {
  aLoggerHandle none = nullptr;
  EXPECT_EQ(aLogger_Enable(none), aErrParam);
  EXPECT_EQ(aLogger_Disable(none), aErrParam);
  EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
  EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);
}

TEST_F(LoggerFixture, StartStopRestart_RunsCallbackOnlyWhileEnabledAndAppends) {
  // Existing content that the logger must keep, which shows it appends.
  std::ofstream(log) << "old\n";
  aLoggerHandle logger = aLogger_Create(0xC0FFEE, sWriteTick, log.c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(aLogger_Disable(logger), aErrNone) << "never enabled";
  aTime_MSSleep(5);
  EXPECT_EQ(gCalls, 0) << "created stopped";

  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone) << "already running";
  waitForCalls(5);
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  const int stoppedAt = gCalls;
  EXPECT_GE(stoppedAt, 5);
  EXPECT_EQ(gOwner, 0xC0FFEEu);
  aTime_MSSleep(10);
  // Disable joined the worker, so the count cannot rise after it returns.
  EXPECT_EQ(gCalls, stoppedAt) << "callback ran after Disable returned";
  // Three ticks, from sWriteTick's limit of three writes.
  EXPECT_EQ(content(), "old\ntick\ntick\ntick\n") << "unbuffered appends, visible at once";

  ASSERT_EQ(aLogger_Enable(logger), aErrNone) << "restart";
  waitForCalls(stoppedAt + 3);
  // Destroy stops and joins the running worker before it closes the file and frees the logger.
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone) << "destroy while running";
  EXPECT_EQ(logger, nullptr);
  const int destroyedAt = gCalls;
  EXPECT_GT(destroyedAt, stoppedAt);
  aTime_MSSleep(10);
  EXPECT_EQ(gCalls, destroyedAt);
}

TEST_F(LoggerFixture, CallbackStoppingItsOwnLogger_NeitherHangsNorFrees) {
  struct Case {
    aLoggerProc proc;
    aErr selfResult;
  };
  // Self-disable gives aErrNone and self-destroy gives aErrBusy. In both cases the worker keeps
  // running, so a later Destroy from the test thread must still succeed.
  const Case cases[] = {{sDisableSelf, aErrNone}, {sDestroySelf, aErrBusy}};
  for (const auto& c : cases) {
    gCalls = 0;
    gSelfResult = -1;
    aLoggerHandle logger = aLogger_Create(7, c.proc, log.c_str());
    ASSERT_NE(logger, nullptr);
    gSelf = logger;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    waitForCalls(3);
    EXPECT_GE(gCalls, 3) << "the worker went on running";
    EXPECT_EQ(gSelfResult, c.selfResult);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
  }
}

}  // namespace
