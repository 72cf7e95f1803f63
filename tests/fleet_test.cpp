// Several modules in one run ("-d A,B,C", "-d all") and the "--json"
// document of the built Updater, against simulated modules found by TCP/IP
// discovery, the LPC boot ROM program and the trial update server. Discovery
// multicasts, so the Netns* suites run only inside the private network
// namespace (scripts/netns-run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"
#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint32_t kFirst = 0x40F5849A;
constexpr uint32_t kSecond = 0x2181F0EE;
constexpr uint32_t kThird = 0x1234ABCD;
constexpr uint32_t kRouter = 0x0BADCAFE;

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The lines of `text` after the first line that begins with `header`, up to
// the first line that does not begin with `indent`.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& header, const std::string& indent) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.rfind(header, 0) == 0;
      continue;
    }
    if (line.rfind(indent, 0) != 0) break;
    lines.push_back(line);
  }
  return lines;
}

using Rows = std::vector<std::vector<std::string>>;

// The summary's rows without the time column.
Rows SummaryRows(const std::string& out) {
  Rows rows;
  for (const std::string& line :
       LinesAfter(out, "    Device    Model          Old build   New build   Result   Time", "    ")) {
    std::vector<std::string> w = Words(line);
    w.resize(5);
    rows.push_back(w);
  }
  return rows;
}

// Public: the cases of the "--json" table set up their modules through it.
class Fleet : public ::testing::Test {
 public:
  void SetUp() override { fs::create_directories(work_.path() / "data"); }

  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir(uint32_t serial) const { return store() / "updater" / Hex(serial); }

  // A simulated module answering discovery on the far end of the veth pair,
  // running build 300.
  void Module(uint32_t serial, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {qvtest::program("modsim"), "--tcp", "0", "--bind", QV_NETNS_FAR,
                                     "--discoverable", "--serial", Hex(serial), "--model", "18",
                                     "--version", "2.11.2", "--build", "300", "--restart-ms", "100"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    modules_.push_back(std::make_unique<qvtest::Program>(argv));
  }

  // A BIRD file for `serial` whose firmware carries the tag a module
  // reports as version 2.15.3 and `build` after its reboot.
  std::string MakeBird(const fs::path& file, uint32_t serial, uint32_t build) {
    std::string firmware = "QVFW" + Be32(0x2F020F03) + Be32(build);
    for (int i = 0; i < 600; ++i) firmware += char(i * 31 + i / 7);
    write_file(work_.path() / "fw.bin", firmware);
    write_file(work_.path() / "loader.bin", std::string(120, '\x5A'));
    fs::create_directories(file.parent_path());
    birdtool_pack(file, {"--loader", "268435456:" + (work_ / "loader.bin"), "--firmware",
                         "16384:" + (work_ / "fw.bin"), "--build", std::to_string(build), "--version", "2.15.3",
                         "--model", "QVServo8", "--serial", Hex(serial)});
    return read_file(file);
  }
  void Store(uint32_t serial, uint32_t build) {
    MakeBird(device_dir(serial) / (std::to_string(build) + ".bird"), serial, build);
  }
  // The server offers `builds` (newest first) for `serial`.
  void Offer(uint32_t serial, std::vector<std::pair<std::string, std::string>> builds) {
    TrialDevice d;
    d.serial = serial;
    d.builds = builds;
    for (const auto& [build, version] : builds)
      d.images[build] = MakeBird(work_.path() / "served.bird", serial, uint32_t(std::stoul(build)));
    add_device(work_.path() / "data", d);
  }
  void StartServer() { server_ = std::make_unique<TrialServer>(work_.path() / "data"); }
  std::string Url() const { return server_ ? server_->url() : "http://127.0.0.1:" + std::to_string(unused_port()); }

  ProgramResult Updater(std::vector<std::string> args) {
    args.insert(args.end(), {"-u", Url(), "-i", store().string()});
    return run_updater(args, false, 180);
  }

  // "<version> (<build>)" of `serial` as "-D" lists it.
  std::string Reported(uint32_t serial, std::vector<std::string> search = {"-D", "-t", "TCPIP"}) {
    for (const std::string& line : LinesAfter(Updater(search).out, "    Device", "    ")) {
      const std::vector<std::string> w = Words(line);
      if (w.size() >= 6 && w[0] == Hex(serial)) return w[4] + " " + w[5];
    }
    return "";
  }

  TempDir work_;
  std::vector<std::unique_ptr<qvtest::Program>> modules_;
  std::unique_ptr<TrialServer> server_;
};

class NetnsFleet : public Fleet {
 public:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    Fleet::SetUp();
  }
};

// Without "-t" the list is looked for on USB, then on TCP/IP for the modules
// USB does not know, as the update's connection itself does.
TEST_F(NetnsFleet, ThreeModulesOneFailing_OthersUpdatedAndSummaryEndsTheRun) {
  Module(kFirst, {"--address", "2"});
  Module(kSecond, {"--address", "4", "--wrong-sum", "2:all"});
  Module(kThird, {"--address", "6"});
  for (uint32_t s : {kFirst, kSecond, kThird}) Store(s, 700);
  const ProgramResult r = Updater({"-U", "-d", Hex(kFirst) + "," + Hex(kSecond) + "," + Hex(kThird), "-b", "700"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(SummaryRows(r.out), (Rows{{Hex(kFirst), "QVServo8", "300", "700", "ok"},
                                      {Hex(kSecond), "QVServo8", "300", "-", "failed"},
                                      {Hex(kThird), "QVServo8", "300", "700", "ok"}}))
      << r.out;
  // Each module's own output, in turn, then the summary last.
  const size_t first = r.out.find("Device " + Hex(kFirst) + " (1 of 3)\n");
  const size_t third = r.out.find("Device " + Hex(kThird) + " (3 of 3)\n");
  const size_t summary = r.out.find("Summary:\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, third);
  EXPECT_LT(third, summary);
  EXPECT_LT(r.out.find("Update time: ", third), summary) << "the third module's update not before the summary";
  EXPECT_THAT(r.err, HasSubstr("Failed to transfer firmware\n"));
  EXPECT_EQ(Reported(kFirst), "2.15.3 (700)");
  EXPECT_EQ(Reported(kThird), "2.15.3 (700)");
  EXPECT_THAT(Reported(kSecond), Not(HasSubstr("(700)")));
}

// One command brings every module behind a router to the server's newest
// build.
TEST_F(NetnsFleet, AllBehindRouter_GetAndUpdateEveryModuleFound) {
  Module(kRouter, {"--address", "2", "--model", "16", "--behind", "6:" + Hex(kFirst) + ":18:2.11.2:300", "--behind",
                   "8:" + Hex(kSecond) + ":18:2.11.2:310"});
  Offer(kFirst, {{"500", "2.15.3"}});
  Offer(kSecond, {{"510", "2.15.3"}});
  StartServer();
  const ProgramResult r = Updater({"-G", "-U", "-d", "all", "-r", Hex(kRouter)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(SummaryRows(r.out), (Rows{{Hex(kFirst), "QVServo8", "300", "500", "ok"},
                                      {Hex(kSecond), "QVServo8", "310", "510", "ok"}}))
      << r.out;
  const std::vector<std::string> behind = {"-D", "-r", Hex(kRouter), "-t", "TCPIP"};
  EXPECT_EQ(Reported(kFirst, behind), "2.15.3 (500)");
  EXPECT_EQ(Reported(kSecond, behind), "2.15.3 (510)");
  EXPECT_TRUE(fs::exists(device_dir(kSecond) / "510.bird"));
  EXPECT_FALSE(fs::exists(device_dir(kRouter))) << "the router itself was taken for a module behind it";
}

TEST_F(NetnsFleet, AllWithNothingFound_FailsWithAnEmptySummary) {
  const ProgramResult r = Updater({"-U", "-d", "all", "-t", "TCPIP"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("No devices found\n"));
  EXPECT_THAT(r.out, HasSubstr("Summary:\n"));
  EXPECT_EQ(SummaryRows(r.out), Rows{});
}

// Lists need no network to be refused.
TEST_F(Fleet, ListWhereOneDeviceIsNeeded_RefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-d", "1,2"},
       "Recovery takes one device at a time: give one serial number with -d\n"},
      {{"-B", "-d", "1,2"}, "-B, -L and -J take one device; a list or \"all\" is for -G and -U\n"},
      {{"-L", "-d", "all"}, "-B, -L and -J take one device; a list or \"all\" is for -G and -U\n"},
      {{"-U", "-d", "1,,2"}, "Invalid serial number obtained from argument []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramResult r = Updater(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.out, Not(HasSubstr("Summary:")));
  }
}

// ---- "--json": the same results as the tables ------------------------------

// What one case compares: the rows of the plain run's table and of the JSON
// document, both as text.
enum class Kind { Devices, Builds, LocalBuilds, Modules, Fingerprint, Jwt };

Rows TableRows(Kind kind, const std::string& out) {
  Rows rows;
  switch (kind) {
    case Kind::Devices:
      for (const std::string& line : LinesAfter(out, "    Device    Module", "    ")) rows.push_back(Words(line));
      break;
    case Kind::Builds:
    case Kind::LocalBuilds:
      for (const std::string& line : LinesAfter(out, "Build          \tVersion", "")) {
        if (line.empty()) break;
        // Build, version and, for stored builds with a check, the SHA-256 column.
        std::vector<std::string> row;
        for (size_t start = 0; start <= line.size();) {
          const size_t tab = std::min(line.find('\t', start), line.size());
          const std::vector<std::string> w = Words(line.substr(start, tab - start));
          row.push_back(w.empty() ? "" : w[0]);
          start = tab + 1;
        }
        rows.push_back(row);
      }
      break;
    case Kind::Modules:
      return SummaryRows(out);
    case Kind::Fingerprint:
      if (const size_t at = out.find("\n[ "); at != std::string::npos) {
        for (const std::string& w : Words(out.substr(at + 1, out.find('\n', at + 1) - at - 1)))
          if (w != "[" && w != "]") rows.push_back({w});
      }
      break;
    case Kind::Jwt:
      // The token is the line after the banner.
      rows.push_back({out.substr(out.find('\n') + 1, out.find('\n', out.find('\n') + 1) - out.find('\n') - 1)});
      break;
  }
  return rows;
}

std::string Str(const json& value) { return value.get<std::string>(); }

std::string OrDash(const json& value) {
  if (value.is_null()) return "-";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string Hex2(const json& value) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", value.get<unsigned>());
  return b;
}

Rows DocumentRows(Kind kind, const json& doc) {
  Rows rows;
  switch (kind) {
    case Kind::Devices:
      for (const json& d : doc.at("discovered").at("devices")) {
        rows.push_back({Str(d.at("serial")), Hex2(d.at("module")), Hex2(d.at("router")), Str(d.at("model")),
                         Str(d.at("version")), "(" + d.at("build").dump() + ")"});
        if (d.contains("ip")) rows.back().push_back("[" + d.at("ip").get<std::string>() + "]");
      }
      break;
    case Kind::Builds:
    case Kind::LocalBuilds:
      for (const json& b : doc.at(kind == Kind::Builds ? "builds" : "local_builds").at("builds")) {
        rows.push_back({Str(b.at("build")), Str(b.at("version"))});
        if (b.contains("sha256") && !b.at("sha256").is_null()) rows.back().push_back(Str(b.at("sha256")));
      }
      break;
    case Kind::Modules:
      for (const json& m : doc.at("modules")) {
        rows.push_back({Str(m.at("serial")), OrDash(m.at("model")), OrDash(m.at("old_build")),
                        OrDash(m.at("new_build")), Str(m.at("result"))});
        EXPECT_GE(m.at("seconds").get<double>(), 0.0);
      }
      break;
    case Kind::Fingerprint:
      for (const json& w : doc.at("fingerprint").at("words")) rows.push_back({Str(w)});
      break;
    case Kind::Jwt:
      rows.push_back({Str(doc.at("jwt").at("token"))});
      break;
  }
  return rows;
}

struct JsonCase {
  const char* name;
  Kind kind;
  // Starts what the run needs (again before each run: an update changes the
  // modules) and returns the command.
  std::function<std::vector<std::string>(Fleet&)> setup;
  int exit_code;
  size_t rows;  // rows the table shows
};

class NetnsJson : public NetnsFleet, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(NetnsJson, DocumentParsesAndHoldsWhatTheTableShows) {
  const JsonCase& c = GetParam();
  const ProgramResult table = Updater(c.setup(*this));
  std::vector<std::string> args = c.setup(*this);
  args.push_back("--json");
  const ProgramResult document = Updater(args);

  EXPECT_EQ(table.exit_code, c.exit_code) << table.out << table.err;
  EXPECT_EQ(document.exit_code, c.exit_code) << document.out << document.err;
  Rows shown = TableRows(c.kind, table.out);
  EXPECT_EQ(shown.size(), c.rows) << table.out;
  json doc;
  ASSERT_NO_THROW(doc = json::parse(document.out)) << "standard output is not one JSON document:\n" << document.out;
  ASSERT_TRUE(doc.is_object());
  Rows held = DocumentRows(c.kind, doc);
  // Discovery lists modules in the order their answers came.
  if (c.kind == Kind::Devices) {
    std::sort(shown.begin(), shown.end());
    std::sort(held.begin(), held.end());
  }
  EXPECT_EQ(held, shown) << document.out;
  // Messages went to standard error.
  EXPECT_THAT(document.err, HasSubstr("Updater (Version: 2.11.2 Apr 29 2025)\n"));
}

std::vector<std::string> TwoModules(Fleet& f) {
  f.modules_.clear();
  f.Module(kFirst, {"--address", "2"});
  f.Module(kSecond, {"--address", "8", "--build", "310"});
  return {"-D", "-t", "TCPIP"};
}

std::vector<std::string> Router(Fleet& f) {
  f.modules_.clear();
  f.Module(kRouter, {"--address", "2", "--model", "16", "--behind", "6:" + Hex(kFirst) + ":18:2.15.1:310", "--behind",
                     "0x40:" + Hex(kThird) + ":14:2.12.0:120"});
  return {"-D", "-r", Hex(kRouter), "-t", "TCPIP"};
}

std::vector<std::string> ServerBuilds(Fleet& f) {
  if (!f.server_) {
    f.Offer(kFirst, {{"500", "2.15.3"}, {"400", "2.14.0"}, {"450", "2.14.9"}});
    f.StartServer();
  }
  return {"-B", "-d", Hex(kFirst)};
}

std::vector<std::string> NoServerBuilds(Fleet& f) {
  if (!f.server_) f.StartServer();
  return {"-B", "-d", Hex(kSecond)};
}

std::vector<std::string> LocalBuilds(Fleet& f) {
  f.Store(kFirst, 700);
  f.Store(kFirst, 710);
  write_file(f.device_dir(kFirst) / "5.bird", "not a BIRD file");  // listed without a version
  // A record that does not match: 700 shows "damaged", 710 (no record) "unverified".
  write_file(f.device_dir(kFirst) / "700.bird.sha256", std::string(64, '0') + "  700.bird\n");
  return {"-L", "-d", Hex(kFirst)};
}

std::vector<std::string> UpdateTwoOneFailing(Fleet& f) {
  f.modules_.clear();
  f.Module(kFirst, {"--address", "2"});
  f.Module(kSecond, {"--address", "4", "--wrong-sum", "2:all"});
  f.Store(kFirst, 700);
  f.Store(kSecond, 700);
  return {"-U", "-d", Hex(kFirst) + "," + Hex(kSecond), "-b", "700", "-t", "TCPIP"};
}

std::vector<std::string> GetForList(Fleet& f) {
  if (!f.server_) {
    f.Offer(kFirst, {{"500", "2.15.3"}});
    f.StartServer();
  }
  // The second module is unknown to the server; no module is touched.
  return {"-G", "-d", Hex(kFirst) + "," + Hex(kSecond)};
}

std::vector<std::string> Token(Fleet& f) {
  if (!f.server_) {
    TrialDevice d;
    d.serial = kFirst;
    d.jwt = "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WyJhIl19.";
    add_device(f.work_.path() / "data", d);
    f.StartServer();
  }
  return {"-J", "-d", Hex(kFirst)};
}

std::vector<std::string> Fingerprint(Fleet& f) {
  f.modules_.clear();
  f.modules_.push_back(std::make_unique<qvtest::Program>(std::vector<std::string>{
      qvtest::program("lpcisp_sim"), "--serial", "0x11,0x22,0x33,0xACFAECEA"}));
  return {"-N", "-s", f.modules_.back()->first_line().substr(4)};
}

INSTANTIATE_TEST_SUITE_P(
    NetnsCases, NetnsJson,
    ::testing::Values(JsonCase{"DiscoverTcpip", Kind::Devices, TwoModules, 0, 2},
                      JsonCase{"DiscoverBehindRouter", Kind::Devices, Router, 0, 2},
                      JsonCase{"ServerBuilds", Kind::Builds, ServerBuilds, 0, 3},
                      JsonCase{"NoServerBuilds", Kind::Builds, NoServerBuilds, 0, 0},
                      JsonCase{"LocalBuilds", Kind::LocalBuilds, LocalBuilds, 0, 3},
                      JsonCase{"UpdateTwoOneFailing", Kind::Modules, UpdateTwoOneFailing, 1, 2},
                      JsonCase{"GetForList", Kind::Modules, GetForList, 1, 2},
                      JsonCase{"Token", Kind::Jwt, Token, 0, 1},
                      JsonCase{"Fingerprint", Kind::Fingerprint, Fingerprint, 0, 4}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

// One serial number with "--json" reports its module as a list of one; the
// same command without it prints no summary (as it always did).
TEST_F(NetnsFleet, OneModuleWithJson_ReportsItsUpdate) {
  Module(kFirst, {"--address", "2"});
  Store(kFirst, 700);
  const ProgramResult r = Updater({"-U", "-d", Hex(kFirst), "-b", "700", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(DocumentRows(Kind::Modules, doc), (Rows{{Hex(kFirst), "QVServo8", "300", "700", "ok"}})) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Updating firmware with build: 700\n"));
}

}  // namespace
