// "-G", "-B", "-L" and "-J" of the built Updater against the trial update
// server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kSerial = "40F5849A";

class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    TrialDevice device;
    device.serial = 0x40F5849A;
    device.firmware_id = "qvfw";
    device.builds = {{"99528558", "2.11.2"}, {"99528001", "2.9.0"}, {"99528100", "2.10.0"}};
    make_birds(device, work_.path() / "birds");
    // On the server, not in its list.
    device.images["12345"] = make_bird(work_.path() / "birds" / "12345.bird", "12345", "1.0.0");
    device.jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";
    add_device(data(), device);
    images_ = device.images;
  }

  fs::path data() const { return work_.path() / "data"; }
  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir() const { return store() / "updater" / kSerial; }

  ProgramResult updater(const TrialServer& server, std::vector<std::string> args, bool terminal = false) {
    args.insert(args.end(), {"-u", server.url(), "-i", store().string()});
    return run_updater(args, terminal);
  }

  // Names in the device directory other than ".settings".
  std::vector<std::string> stored_files() const {
    std::vector<std::string> names;
    if (!fs::exists(device_dir())) return names;
    for (const auto& entry : fs::directory_iterator(device_dir())) {
      if (entry.path().filename() != ".settings") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string settings() const { return read_file(device_dir() / ".settings"); }

  TempDir work_;
  std::map<std::string, std::string> images_;
};

TEST_F(ServerCommands, GetLatest_StoresNewestBuildAndRecordsIt) {
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Retrieving firmware for device with serial number 40F5849A"),
                           HasSubstr("Retrieving build 99528558"), HasSubstr("Validating build 99528558 with server"),
                           HasSubstr("Build 99528558 is valid")));
  EXPECT_THAT(stored_files(), ElementsAre("99528558.bird", "99528558.bird.sha256"));
  EXPECT_EQ(read_file(device_dir() / "99528558.bird"), images_["99528558"]);
  EXPECT_THAT(settings(), AllOf(HasSubstr("LATEST_DOWNLOAD=99528558.bird\n"), HasSubstr("LAST_DOWNLOAD_DATE="),
                                HasSubstr("CREATED_TIME=")));
  EXPECT_THAT(server.requests(),
              ElementsAre("GET /cgi/u?op=hi&rv=2& HTTP/1.1", "GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1",
                          "GET /cgi/u?op=builds&sn=40F5849A& HTTP/1.1",
                          "GET /cgi/u?bld=99528558&fw=qvfw&no_cal=false&op=bird&sn=40F5849A& HTTP/1.1"));
}

TEST_F(ServerCommands, GetListedBuild_StoresThatBuild) {
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-G", "-d", kSerial, "-b", "99528001"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Retrieving firmware build 99528001"));
  EXPECT_EQ(read_file(device_dir() / "99528001.bird"), images_["99528001"]);
  EXPECT_THAT(settings(), HasSubstr("LATEST_DOWNLOAD=99528001.bird\n"));
}

TEST_F(ServerCommands, GetUnlistedBuild_RefusedUnlessOverridden) {
  TrialServer server(data());
  ProgramResult r = updater(server, {"-G", "-d", kSerial, "-b", "12345"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("No valid build 12345"));
  EXPECT_THAT(stored_files(), ElementsAre());

  r = updater(server, {"-G", "-d", kSerial, "-b", "12345", "-OVERRIDE"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Override specified, skipping validation of build 12345"));
  EXPECT_EQ(read_file(device_dir() / "12345.bird"), images_["12345"]);

  r = updater(server, {"-G", "-d", kSerial, "-b", "777", "-OVERRIDE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, AllOf(HasSubstr("Download failed"), HasSubstr("Failed to retrieve a valid BIRD file")));
}

// Each server fault makes "-G" fail without a file under a build's name and
// without touching the settings, even over an earlier good download.
TEST_F(ServerCommands, FailedDownload_LeavesNoFileAndSettingsUnchanged) {
  const std::string text = base64_encode(images_["99528558"]);
  const std::string truncated = text.substr(0, (text.size() / 2) & ~size_t{3});
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    const char* message;
  } cases[] = {
      {"image 500", {"--status", "bird=500"}, "Download failed"},
      {"image 404", {"--status", "bird=404"}, "Download failed"},
      {"image error body", {"--body", "bird=error"}, "Download failed"},
      {"image empty body", {"--body", "bird="}, "Failed to retrieve a valid BIRD file"},
      {"image missing", {"--body", "bird=ok\\n"}, "Failed to retrieve a valid BIRD file"},
      {"image without line feeds", {"--body", "bird=ok " + text}, "Failed to retrieve a valid BIRD file"},
      {"image damaged Base64", {"--body", "bird=ok\\n" + text.substr(0, 40) + "!!!!" + text.substr(44)},
       "Failed to retrieve a valid BIRD file"},
      {"image with CRLF", {"--body", "bird=ok\\r\\n" + text + "\\r\\n"}, "Failed to retrieve a valid BIRD file"},
      {"image truncated on a group", {"--body", "bird=ok\\n" + truncated + "\\n"},
       "Failed to retrieve a valid BIRD file"},
      {"image not a BIRD file", {"--body", "bird=ok\\n" + base64_encode(std::string(3000, 'x')) + "\\n"},
       "Failed to retrieve a valid BIRD file"},
      {"connection closed mid-body", {"--close", "bird=500"}, "Download failed"},
      {"ping error", {"--body", "hi=error"}, "Server request failed for http://127.0.0.1:"},
      {"ping 500", {"--status", "hi=500"}, "Server request failed for http://127.0.0.1:"},
      {"query 500", {"--status", "qu=500"}, "No build information for device"},
      {"query error", {"--body", "qu=error\\n"}, "No build information for device"},
      {"build list 500", {"--status", "builds=500"}, "No valid build 99528558"},
  };
  {
    TrialServer server(data());
    ASSERT_EQ(updater(server, {"-G", "-d", kSerial, "-b", "99528001"}).exit_code, 0);
  }
  const std::string good_settings = settings();
  for (const auto& c : cases) {
    TrialServer server(data(), c.switches);
    const ProgramResult r = updater(server, {"-G", "-d", kSerial});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(stored_files(), ElementsAre("99528001.bird", "99528001.bird.sha256")) << c.what;
    EXPECT_EQ(settings(), good_settings) << c.what;
  }
  EXPECT_EQ(read_file(device_dir() / "99528001.bird"), images_["99528001"]);
}

TEST_F(ServerCommands, UnreachableServer_FailsEveryCommand) {
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/cgi/u";
  for (const char* command : {"-G", "-B", "-J"}) {
    const ProgramResult r = run_updater({command, "-d", kSerial, "-u", url, "-i", store().string()});
    EXPECT_THAT(r.err, HasSubstr("Server request failed for " + url)) << command;
  }
  EXPECT_THAT(stored_files(), ElementsAre());
}

TEST_F(ServerCommands, UnwritableBuildFile_FailsWithoutRecording) {
  fs::create_directories(device_dir() / "99528558.bird" / "occupied");
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to write file with"));
  EXPECT_THAT(settings(), Not(HasSubstr("LATEST_DOWNLOAD")));
  EXPECT_THAT(stored_files(), ElementsAre("99528558.bird"));
  EXPECT_TRUE(fs::is_directory(device_dir() / "99528558.bird"));
}

TEST_F(ServerCommands, ListServerBuilds_NewestVersionFirst) {
  TrialServer server(data(), {"--body", "builds=ok\\r\\n5;x.y\\r\\n1;2.9.3\\r\\n2;2.10.0\\r\\n3;2.1.0\\r\\n4;2..0\\r\\n"});
  const ProgramResult r = updater(server, {"-B", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.find("Build List")),
            "Build List for device [40F5849A]:\n\n"
            "Build          \tVersion        \n"
            "2              \t2.10.0         \n"
            "1              \t2.9.3          \n"
            "3              \t2.1.0          \n"
            "4              \t2..0           \n"
            "5              \tx.y            \n");
}

TEST_F(ServerCommands, ListServerBuilds_FailureShowsNoBuilds) {
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"--status", "builds=500"}, std::vector<std::string>{"--body", "builds=error"}}) {
    TrialServer server(data(), switches);
    const ProgramResult r = updater(server, {"-B", "-d", kSerial});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("Failed to retrieve builds for 40F5849A"));
    EXPECT_THAT(r.out, HasSubstr("No builds found for device [40F5849A]"));
  }
}

TEST_F(ServerCommands, EnormousBuildList_ListedAndValidated) {
  std::string builds;
  for (int i = 0; i < 20000; ++i) builds += std::to_string(90000000 + i) + ";3." + std::to_string(i % 250) + "." + std::to_string(i) + "\n";
  builds += "99528558;2.11.2\n";
  write_file(data() / kSerial / "builds", builds);
  TrialServer server(data());
  ProgramResult r = updater(server, {"-B", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20001 + 4) << r.out.substr(0, 400);
  EXPECT_THAT(r.out, HasSubstr("Build          \tVersion        \n90019999       \t3.249.19999    \n"));
  r = updater(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ServerCommands, ListLocalBuilds_ForeignAndDamagedFilesShownWithoutVersion) {
  {
    TrialServer server(data());
    ASSERT_EQ(updater(server, {"-G", "-d", kSerial, "-b", "99528001"}).exit_code, 0);
    ASSERT_EQ(updater(server, {"-G", "-d", kSerial}).exit_code, 0);
  }
  write_file(device_dir() / "notes.txt", "not firmware\n");
  write_file(device_dir() / "555.bird", std::string("bird\x01\x01", 6) + "this is no zlib stream at all");
  write_file(device_dir() / "556.bird", "BIRD but wrong");
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-L", "-d", kSerial});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.find("Build List")),
            "Build List for device [40F5849A]:\n\n"
            "Build          \tVersion        \tSHA-256\n"
            "99528558       \t2.11.2         \tverified\n"
            "99528001       \t2.9.0          \tverified\n"
            "555            \t               \tunverified\n"
            "556            \t               \tunverified\n"
            "notes.txt      \t               \n");
  EXPECT_TRUE(server.requests().empty()) << "-L asked the server";
}

TEST_F(ServerCommands, ListLocalBuilds_UnknownDeviceHasNone) {
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-L", "-d", "11111111"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("No builds found for device [11111111]"));
}

TEST_F(ServerCommands, Token_PrintedOrEmptyLine) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    const char* serial;
    std::string out_tail;  // what follows the version line
    const char* error;
  } cases[] = {
      {"token", {}, kSerial, "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n", ""},
      {"token with CRLF", {"--body", "ent_jwt=ok\\r\\naa.bb.cc\\r\\n"}, kSerial, "aa.bb.cc\n", ""},
      {"unknown device", {}, "11111111", "\n", "Failed to retrieve jwt for 11111111"},
      {"no signature", {"--body", "ent_jwt=ok\\naa.bb\\n"}, kSerial, "\n", "Failed to retrieve jwt for 40F5849A"},
      {"short payload", {"--body", "ent_jwt=ok\\naa.b.cc\\n"}, kSerial, "\n", "Failed to retrieve jwt"},
      {"no dot", {"--body", "ent_jwt=ok\\naabbcc\\n"}, kSerial, "\n", "Failed to retrieve jwt"},
      {"500", {"--status", "ent_jwt=500"}, kSerial, "\n", "Failed to retrieve jwt"},
  };
  for (const auto& c : cases) {
    TrialServer server(data(), c.switches);
    const ProgramResult r = updater(server, {"-J", "-d", c.serial});
    EXPECT_EQ(r.exit_code, 0) << c.what;
    const size_t version_end = r.out.find('\n');
    ASSERT_NE(version_end, std::string::npos) << c.what;
    EXPECT_EQ(r.out.substr(version_end + 1), c.out_tail) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.what;
  }
}

TEST_F(ServerCommands, SlowDownload_SpinnerTurnsEvery100ms) {
  TrialServer server(data(), {"--delay", "bird=1200"});
  const ProgramResult r = updater(server, {"-G", "-d", kSerial}, /*terminal=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::regex frame(R"(\r \(Downloading\) \.{1,5}      \r)");
  const auto frames = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), frame), std::sregex_iterator());
  EXPECT_GE(frames, 11) << r.out;
  EXPECT_LE(frames, 16) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\r (Downloading) .      \r\r (Downloading) ..      \r"));
  EXPECT_EQ(read_file(device_dir() / "99528558.bird"), images_["99528558"]);
}

}  // namespace

// A build typed beyond 32 bits keeps its low 32 bits and names no listed
// build; it never falls back to the newest.
TEST_F(ServerCommands, BuildBeyond32Bits_IsNoValidBuildRatherThanTheNewest) {
  TrialServer server(data());
  const ProgramResult r = updater(server, {"-G", "-d", kSerial, "-b", "99999999999"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("No valid build 1215752191"));
  EXPECT_THAT(stored_files(), ElementsAre());
}

// The help's "-u <host:port>" works as written.
TEST_F(ServerCommands, ServerGivenAsHostAndPort) {
  TrialServer server(data());
  std::string host_port = server.url();
  host_port = host_port.substr(host_port.find("://") + 3);
  host_port.resize(host_port.find('/'));
  const ProgramResult r = run_updater({"-G", "-d", kSerial, "-u", host_port, "-i", store().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(stored_files(), ElementsAre("99528558.bird", "99528558.bird.sha256"));
}
