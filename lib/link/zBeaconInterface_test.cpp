/*
 * Checks the beacon-interface lock and setting from several threads. sOtherTaker probes the lock
 * from a second thread, and that thread blocks until the lock is free. SetUp makes every test
 * start from the setting "" with the lock free, and the tests compare against that "".
 */
#include "link/zBeaconInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Another thread that takes the lock (and releases it at once).
std::future<bool> sOtherTaker() {
  // The task blocks inside setAndLock while another thread holds the lock, so the future becomes
  // ready only after release.
  return std::async(std::launch::async, [] {
    bool ok = zBeaconInterface_setAndLock("*");
    if (ok) zBeaconInterface_unlock();
    return ok;
  });
}

// Whether the lock is free: another thread gets it in good time.
bool sFreeForOthers() {
  auto other = sOtherTaker();
  // False when the other thread has not finished within 2 s, or when it was refused.
  return other.wait_for(2s) == std::future_status::ready && other.get();
}

class BeaconInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    ASSERT_TRUE(zBeaconInterface_unlock());
  }
};

TEST_F(BeaconInterface, MalformedText_IsRefusedAndLeavesLockFree) {
  // The texts are an interface name, too few parts, an octet over 255, a trailing space and a
  // double star. Both set forms must refuse each one and leave the setting at "".
  for (const char* text : {"eth0", "1.2.3", "256.1.1.1", "192.0.2.1 ", "**"}) {
    EXPECT_FALSE(zBeaconInterface_setAndLock(text)) << text;
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(text)) << text;
    EXPECT_EQ("", zBeaconInterface_get()) << text;
  }
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  // None of the refusals left the lock held.
  EXPECT_TRUE(sFreeForOthers());
}

TEST_F(BeaconInterface, AcceptedText_IsSetAndHoldsTheLockUntilUnlock) {
  for (const char* text : {"192.0.2.1", "", "*"}) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(text)) << text;
    EXPECT_EQ(text, zBeaconInterface_get());
    auto other = sOtherTaker();
    // The other thread must still be waiting after 50 ms, because this thread holds the lock.
    EXPECT_EQ(std::future_status::timeout, other.wait_for(50ms)) << text;
    EXPECT_TRUE(zBeaconInterface_unlock());
    EXPECT_TRUE(other.get());
  }
}

TEST_F(BeaconInterface, Backup_IsRestoredOnUnlock) {
  // Set a distinct earlier value first, so the backup has something to restore.
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.2"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
  EXPECT_EQ("192.0.2.1", zBeaconInterface_get());
  EXPECT_EQ("192.0.2.2", zBeaconInterface_getBackup());
  EXPECT_TRUE(zBeaconInterface_restoreAndUnlock());
  EXPECT_EQ("192.0.2.2", zBeaconInterface_get());
  EXPECT_TRUE(sFreeForOthers());
}

TEST_F(BeaconInterface, ReleaseFromAnotherThread_IsRefused) {
  // Both release forms, called from a thread that does not own the lock, must return false. The
  // owning thread then restores the setting, and a second release is refused.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
  auto other = std::async(std::launch::async, [] {
    return std::make_pair(zBeaconInterface_unlock(), zBeaconInterface_restoreAndUnlock());
  });
  auto [unlocked, restored] = other.get();
  EXPECT_FALSE(unlocked);
  EXPECT_FALSE(restored);
  EXPECT_EQ("192.0.2.1", zBeaconInterface_get()) << "a refused restore changed the setting";
  EXPECT_TRUE(zBeaconInterface_restoreAndUnlock());
  EXPECT_FALSE(zBeaconInterface_unlock()) << "released twice";
}

TEST_F(BeaconInterface, SecondUser_WaitsForTheFirst) {
  std::string seen = zBeaconInterface_getAndLock();
  EXPECT_EQ("", seen);
  auto other = std::async(std::launch::async, [] {
    bool ok = zBeaconInterface_setAndLock("192.0.2.2");
    std::string now = zBeaconInterface_get();
    zBeaconInterface_unlock();
    // "refused" would make the final comparison fail if setAndLock returned false.
    return ok ? now : std::string("refused");
  });
  EXPECT_EQ(std::future_status::timeout, other.wait_for(100ms));
  // The waiting thread must not have changed the setting while the main thread held the lock.
  EXPECT_EQ("", zBeaconInterface_get()) << "changed while another held the lock";
  zBeaconInterface_unlock();
  EXPECT_EQ("192.0.2.2", other.get());
}

}  // namespace
