// The command line and dispatch of the built Updater, seen from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using qvtest::run;
using qvtest::RunOptions;
using qvtest::RunResult;
using qvtest::TempDir;

// Each run prints the version line first on standard output; many tests compare the whole of
// standard output against these strings.
const std::string kVersion = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const std::string kCopyright = "Copyright (c) 2025 Lumivard. All rights reserved.\n";
// The short usage always goes to standard error, ahead of any fuller help text.
const std::string kShortUsage =
    "\nApplication Usage:\nUpdater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
    "  Quorvanta Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n";
// A server that refuses at once: nothing here may reach the default host.
const std::string kDeadServer = "http://127.0.0.1:1/cgi/u";

// Each test gets its own TempDir, which serves as the store for runs that reach it.
class Cli : public testing::Test {
 protected:
  RunResult updater(std::vector<std::string> args, RunOptions options = {}) {
    // The built Updater's path goes first, as argv[0].
    args.insert(args.begin(), qvtest::program("Updater"));
    return run(args, options);
  }
  // Every run that gets as far as the store uses the temporary directory.
  RunResult updater_in_store(std::vector<std::string> args) {
    // The store and server options are appended after the test's own arguments, so they always
    // come last on the command line.
    args.insert(args.end(), {"-i", dir.path().string(), "-u", kDeadServer});
    return updater(args);
  }
  TempDir dir;
};

TEST_F(Cli, NoArguments_VersionCopyrightAndShortUsage) {
  RunResult r = updater({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kVersion + kCopyright);
  EXPECT_EQ(r.err, kShortUsage);
}

TEST_F(Cli, HelpForms_ShowTheFullOrExtendedHelp) {
  struct Case {
    std::vector<std::string> args;
    bool extended;
  };
  // The abbreviation --he counts as help. In these cases extended help appears only when -X comes
  // before -h.
  const Case cases[] = {{{"-h"}, false}, {{"-H"}, false}, {{"--help"}, false}, {{"--he"}, false},
                        {{"-X", "0x1", "-h"}, true}, {{"-h", "-X", "1"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = updater(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kVersion + kCopyright);
    // rfind at position 0 checks a prefix: the full help begins with the short usage, immediately
    // followed by the parameters header.
    EXPECT_EQ(r.err.rfind(kShortUsage + "  Parameters to commands:\n", 0), 0u);
    EXPECT_NE(r.err.find(" Sample usage for network discovery and updates:\n"), std::string::npos);
    EXPECT_EQ(r.err.find("  Extended Parameters:\n") != std::string::npos, c.extended);
    if (c.extended) {
      // Extended help includes a default-server line indented by 32 spaces.
      EXPECT_NE(r.err.find("\n" + std::string(32, ' ') + "Default: update.lumivard.example:80\n"),
                std::string::npos);
    }
  }
}

TEST_F(Cli, RejectedCommandLine_MessagesThenVersionAndShortUsage) {
  // Three faults appear on one command line: a serial number with a G in it, the lowercase
  // transport "tcp", and the unknown option -Y. Each fault is reported in order, then the short
  // usage follows, and the exit code is 1.
  RunResult r = updater({"-d", "40F5849G", "-t", "tcp", "-Y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kVersion + kCopyright);
  EXPECT_EQ(r.err,
            "Invalid serial number obtained from argument [40F5849G]\n"
            "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"
            "Unhandled command: [-Y]\n" +
                kShortUsage);
}

TEST_F(Cli, OutputIsUnbuffered_StreamsInterleaveInWriteOrder) {
  RunOptions merged;
  merged.merge_stderr = true;
  // With standard error merged into standard output, the serial message lands before the version
  // line. This shows it was written first and that neither stream held it back.
  RunResult r = updater({"-d", "zz"}, merged);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Invalid serial number obtained from argument [zz]\n" + kVersion + kCopyright + kShortUsage);
}

TEST_F(Cli, CommandsWithoutTheirSerialNumber_FailWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-U"}, "Must specify the specific device to be updated\n"},
      {{"-U", "-t", "USB"}, "Must specify the specific device to be updated\n"},
      {{"-B"}, "Error must supply a serial number for the List Builds command\n" + kShortUsage},
      {{"-L"}, "Error must supply a serial number for the List Local Builds command\n" + kShortUsage},
      {{"-J"}, "Error must supply a serial number for the Get JWT command\n" + kShortUsage},
      // Only the first of -U, -B, -L, -J runs.
      {{"-B", "-L", "-J"}, "Error must supply a serial number for the List Builds command\n" + kShortUsage},
      // -N runs first and ends the run when it has no port.
      {{"-N", "-G", "-d", "40F5849A"}, "Must specify the serial port used for connecting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = updater_in_store(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Cli, CommandsWithoutWork_CreateTheStoreAndExitZero) {
  // Both commands only prepare the store: -i a/b must create the missing parents and an updater
  // directory under them.
  for (const char* command : {"-I", "-C"}) {
    SCOPED_TRACE(command);
    TempDir store;
    RunResult r = updater({command, "-i", store / "a/b"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat((store / "a/b/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the permission bits are compared, so the file-type bits in st_mode are ignored.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(Cli, StoreThatCannotBeMade_FailsWithItsPath) {
  // A regular file stands where the store should be, so no updater directory can be made under it.
  const std::string file = dir / "plain";
  std::ofstream(file) << "x";
  RunResult r = updater({"-I", "-i", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/updater\n");
}

TEST_F(Cli, Discover_EndsTheRunWithZeroWhateverCameBefore) {
  // -G fails (the server refuses), -D still exits 0, and -U is not run.
  RunResult r = updater_in_store({"-G", "-d", "40F5849A", "-D", "-U", "-t", "RECOVER"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Searching for Quorvanta devices\n"), std::string::npos);
  // The absence of any "Must specify" message shows -U never got as far as its own checks.
  EXPECT_EQ(r.err.find("Must specify"), std::string::npos);
}

TEST_F(Cli, DiscoverThroughRouter_NamesTheRouter) {
  // Discovery through a router prints the router's serial number in its search line, here with the
  // USB transport.
  RunResult r = updater_in_store({"-D", "-r", "D272031D", "-t", "USB"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Searching for Quorvanta Network devices connected to D272031D\n"), std::string::npos);
}

TEST_F(Cli, FailedDownload_SetsExitCodeOne) {
  // The 0x prefix is accepted on -d, and the number is echoed as eight uppercase digits. The dead
  // server then makes the download fail with exit code 1.
  RunResult r = updater_in_store({"-G", "-d", "0x40F5849A", "-b", "99528558"});
  EXPECT_EQ(r.exit_code, 1);
  // rfind at position 0 checks that standard output starts with the version followed by the two
  // announcements.
  EXPECT_EQ(r.out.rfind(kVersion +
                            "Retrieving firmware for device with serial number 40F5849A\n"
                            "Retrieving firmware build 99528558\n",
                        0),
            0u)
      << r.out;
}

TEST_F(Cli, LatestDownload_AnnouncedWhenNoBuildGiven) {
  // Without -b, the latest build is announced before the download is tried and fails.
  RunResult r = updater_in_store({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("No build specified\nUsing Latest build\n"), std::string::npos) << r.out;
}

// A user with no password entry and no HOME has nowhere to keep the store:
// the tool says so rather than working in an empty path.
TEST_F(Cli, NoHomeDirectory_FailsWithClearMessage) {
  // Switching to an unknown uid needs root and setpriv, so the test is skipped when either is
  // missing.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // The temporary directory is opened to everyone so that uid 54321 can reach the copy placed in
  // it.
  chmod(dir.path().c_str(), 0777);
  // A copy the stranger can reach: the build tree may lie below a directory
  // only its owner may enter.
  const std::string updater = dir / "Updater";
  std::filesystem::copy_file(qvtest::program("Updater"), updater);
  chmod(updater.c_str(), 0755);
  // setpriv runs env as uid and gid 54321 with no supplementary groups. env -u HOME then starts
  // the copy with -I and no HOME variable.
  const std::vector<std::string> as_stranger = {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                                                "--clear-groups",   "/usr/bin/env",    "-u",
                                                "HOME",             updater,           "-I"};
  RunOptions in_dir;
  RunResult r = run(as_stranger, in_dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not find the home directory; use -i to choose a storage directory\n");

  // With HOME set, the store goes under it.
  std::vector<std::string> with_home = as_stranger;
  // Index 5 holds "-u" and index 6 holds "HOME". Replacing the first with HOME=<dir> and erasing
  // the second turns the unset into a setting, so the command becomes env HOME=<dir> <copy> -I.
  with_home[5] = "HOME=" + dir.path().string();
  with_home.erase(with_home.begin() + 6);
  r = run(with_home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With HOME set, the store is created below that HOME directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".lumivard/updater"));
}

}  // namespace
