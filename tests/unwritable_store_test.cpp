// A store the tool cannot write (or read) is an error, never a silent
// success: "-G" ends with exit code 1 and a message, and what the store
// already recorded is still there. The cases that permissions alone make
// need a user other than root (root may write anywhere): the tool runs as a
// stranger uid through setpriv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr const char* kSerial = "40F5849A";
constexpr uid_t kStranger = 54321;

class UnwritableStore : public ::testing::Test {
 public:  // the cases below spoil the store through it
  void SetUp() override {
    TrialDevice device;
    device.serial = 0x40F5849A;
    device.builds = {{"99528558", "2.11.2"}, {"99528001", "2.9.0"}};
    make_birds(device, work_.path() / "birds");
    add_device(data(), device);
  }

  fs::path data() const { return work_.path() / "data"; }
  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir() const { return store() / "updater" / kSerial; }
  fs::path settings_file() const { return device_dir() / ".settings"; }

  // A store that holds build 99528001, recorded in its settings.
  void make_store(const TrialServer& server) {
    fs::remove_all(store());
    const ProgramResult r =
        run_updater({"-G", "-d", kSerial, "-b", "99528001", "-u", server.url(), "-i", store().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void give_to(const fs::path& top, uid_t uid) {
    ASSERT_EQ(lchown(top.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(top))
      ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }

  ProgramResult get_latest(const TrialServer& server, bool as_stranger) {
    const std::vector<std::string> args = {"-G", "-d", kSerial, "-u", server.url(), "-i", store().string()};
    if (!as_stranger) return run_updater(args);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kStranger),
                                     "--regid=" + std::to_string(kStranger), "--clear-groups", stranger_copy_};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv);
  }

  TempDir work_;
  std::string stranger_copy_;
};

TEST_F(UnwritableStore, FailsWithMessageAndKeepsWhatWasRecorded) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // The stranger must reach its copy of the tool, the store and the builds.
  chmod(work_.path().c_str(), 0755);
  stranger_copy_ = (work_.path() / "Updater").string();
  fs::copy_file(qvtest::program("Updater"), stranger_copy_);
  chmod(stranger_copy_.c_str(), 0755);

  struct Case {
    const char* what;
    bool as_stranger;
    // Turns the stranger's (or root's) store into the faulty one.
    std::function<void(UnwritableStore&)> spoil;
    const char* message;
  } cases[] = {
      {"read-only device folder", true,
       [](UnwritableStore& t) {
         t.give_to(t.store(), kStranger);
         chmod(t.device_dir().c_str(), 0555);
       },
       "Failed to write file"},
      {"read-only settings file", true,
       [](UnwritableStore& t) {
         t.give_to(t.store(), kStranger);
         chmod(t.settings_file().c_str(), 0444);
       },
       "could not record it in"},
      {"settings file nobody may read", true,
       [](UnwritableStore& t) {
         t.give_to(t.store(), kStranger);
         ASSERT_EQ(lchown(t.settings_file().c_str(), 0, 0), 0);
         chmod(t.settings_file().c_str(), 0600);
       },
       "Cannot read settings file"},
      {"store owned by another user", true, [](UnwritableStore&) {}, "Failed to write file"},
      {"settings file is a folder", false,
       [](UnwritableStore& t) {
         fs::remove(t.settings_file());
         fs::create_directories(t.settings_file() / "inside");
       },
       "Cannot read settings file"},
  };
  TrialServer server(data());
  for (const auto& c : cases) {
    make_store(server);
    const std::string recorded = read_file(settings_file());
    const std::string stored = read_file(device_dir() / "99528001.bird");
    ASSERT_THAT(recorded, HasSubstr("LATEST_DOWNLOAD=99528001.bird\n")) << c.what;
    c.spoil(*this);

    const ProgramResult r = get_latest(server, c.as_stranger);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;

    chmod(device_dir().c_str(), 0755);
    give_to(store(), 0);
    if (fs::is_regular_file(settings_file())) {
      chmod(settings_file().c_str(), 0644);
      EXPECT_EQ(read_file(settings_file()), recorded) << c.what;
    }
    EXPECT_EQ(read_file(device_dir() / "99528001.bird"), stored) << c.what;
  }
}

}  // namespace
