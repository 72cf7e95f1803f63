/*
 * Unit tests for the mutex wrapper: null handles, identifier length limits, misuse detection,
 * cross-thread behaviour and mutual exclusion. The misuse tests are compiled out under
 * ThreadSanitizer, which is detected either through the GCC macro or through clang's
 * __has_feature.
 */
#include "platform/aMutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// GCC defines __SANITIZE_THREAD__ and clang exposes thread_sanitizer through __has_feature, so
// either one sets QV_TSAN.
#define QV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN 1
#endif
#endif

namespace {

// Each test gets a fresh mutex named "unit"; TearDown destroys it only if the test has not already
// done so and nulled m.
struct MutexFixture : ::testing::Test {
  aMutexHandle m = aMutex_Create("unit");
  void TearDown() override {
    if (m != nullptr) aMutex_Destroy(&m);
  }
};

TEST(aMutex, NullHandle_GivesParamEverywhere) {
  aMutexHandle none = nullptr;
  EXPECT_EQ(aMutex_Lock(none), aErrParam);
  EXPECT_EQ(aMutex_TryLock(none), aErrParam);
  EXPECT_EQ(aMutex_Unlock(none), aErrParam);
  EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
  EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Identifier(none), nullptr);
}

// Names of 255 characters are kept and 256 are refused, because the buffer of aMUTEX_NAMESIZE
// bytes must also hold the terminator.
TEST(aMutex, Identifier_KeptUpTo255CharactersRefusedFrom256) {
  const std::string longest(255, 'n'), tooLong(256, 'n');
  EXPECT_EQ(aMutex_Create(tooLong.c_str()), nullptr);
  for (const char* id : {static_cast<const char*>(nullptr), "LOG_SEMA", longest.c_str()}) {
    aMutexHandle h = aMutex_Create(id);
    ASSERT_NE(h, nullptr);
    // A null identifier must read back as "", not as null.
    EXPECT_STREQ(aMutex_Identifier(h), id == nullptr ? "" : id);
    EXPECT_EQ(aMutex_Destroy(&h), aErrNone);
    EXPECT_EQ(h, nullptr);
  }
}

// The race detector aborts on the misuse itself, before the mutex can
// report it, so these run in the other builds only.
#ifndef QV_TSAN
TEST_F(MutexFixture, MisuseByHolder_IsReportedInsteadOfHanging) {
  ASSERT_NE(m, nullptr);
  // With error checking, unlocking a mutex that no thread holds is refused as aErrPermission.
  EXPECT_EQ(aMutex_Unlock(m), aErrPermission) << "unlock of a free mutex";
  ASSERT_EQ(aMutex_Lock(m), aErrNone);
  EXPECT_EQ(aMutex_Lock(m), aErrDuplicate) << "relock by the holder";
  // The holder's trylock gives aErrBusy, not aErrDuplicate as a relock does.
  EXPECT_EQ(aMutex_TryLock(m), aErrBusy);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
  EXPECT_EQ(aMutex_TryLock(m), aErrNone);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
}

TEST_F(MutexFixture, OtherThread_CannotUnlockOrTakeAHeldMutex) {
  ASSERT_EQ(aMutex_Lock(m), aErrNone);
  aErr unlock = aErrNone, tryLock = aErrNone;
  // The worker is joined before the results are read, so the two captured variables are never read
  // while the thread is still writing them.
  std::thread([&] {
    unlock = aMutex_Unlock(m);
    tryLock = aMutex_TryLock(m);
  }).join();
  EXPECT_EQ(unlock, aErrPermission);
  EXPECT_EQ(tryLock, aErrBusy);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
}

// Destroy nulls m even on aErrBusy, so TearDown skips it.
TEST_F(MutexFixture, DestroyWhileHeld_ReportsBusyAndStillFrees) {
  ASSERT_EQ(aMutex_Lock(m), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&m), aErrBusy);
  EXPECT_EQ(m, nullptr);
}
#endif

TEST_F(MutexFixture, Lock_ExcludesConcurrentWriters) {
  int counter = 0;
  auto work = [&] {
    // Each thread does 20000 increments, so the total is 40000 only if no increment was lost to a
    // race; an ASSERT failure inside the lambda returns only from the lambda.
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(aMutex_Lock(m), aErrNone);
      ++counter;
      ASSERT_EQ(aMutex_Unlock(m), aErrNone);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
