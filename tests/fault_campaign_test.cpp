// Randomised fault campaigns of the built Updater. Every run meets one fault
// drawn at random and is followed by a plain run that must leave the module
// on the expected firmware; the store must then hold no temporary file, no
// build file other than the one served, and settings made only of KEY=VALUE
// lines. Each campaign prints its report line: runs, faults by kind, modules
// left unrecoverable, stores corrupted and false successes (a run that says
// it succeeded when the module does not show it).
//
// Updates go to a simulated module found by TCP/IP discovery (so they run in
// the private network namespace); recoveries to the LPC boot ROM program on a
// pseudo-terminal or the i.MX one with its recovery loader on emulated USB.
// QV_CAMPAIGN_RUNS (updates, default 50), QV_CAMPAIGN_RECOVERIES (default 6,
// a quarter of them i.MX) and QV_CAMPAIGN_SEED (default 1) size and seed them;
// the defaults are the sample a normal test run takes (scripts/fault-campaign
// runs the long one); QV_CAMPAIGN_VERBOSE prints each update run's fault and
// the faulty run's exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/noise.h"
#include "testing/process.h"
#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr const char* kBuild = "700";
// modsim's packed form of 2.15.3, which the firmware's tag carries.
constexpr uint32_t kNewVersionWord = 0x2F020F03;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}


// Problems of one device directory of the store: a temporary file left
// behind, a build file that is not the one served or whose SHA-256 record
// does not match it, a settings line that is not KEY=VALUE. Empty when sound.
std::string StoreProblems(const fs::path& device_dir, const std::map<std::string, std::string>& served) {
  std::string problems;
  if (!fs::exists(device_dir)) return problems;
  static const std::regex settings_line("[^=\\n]+=[^\\n]*");
  for (const auto& entry : fs::directory_iterator(device_dir)) {
    const std::string name = entry.path().filename().string();
    if (name == ".settings") {
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, settings_line)) problems += "settings line '" + line + "'; ";
    } else if (served.count(name) != 0) {
      if (read_file(entry.path()) != served.at(name)) problems += name + " differs from the served file; ";
    } else if (name.size() > 7 && name.ends_with(".sha256") && served.count(name.substr(0, name.size() - 7)) != 0) {
      // A build's SHA-256 record must name it and hold its digest.
      const std::string check = "cd '" + device_dir.string() + "' && sha256sum --quiet --status -c '" + name + "'";
      if (std::system(check.c_str()) != 0) problems += name + " does not match its build; ";
    } else {
      problems += "stray file " + name + "; ";
    }
  }
  return problems;
}

// What a campaign counts and prints.
struct Report {
  std::string name;
  unsigned seed = 0;
  int runs = 0;
  std::map<std::string, int> injected;
  int unrecoverable = 0, corrupted = 0, false_success = 0;

  void print() const {
    std::string line = name + ": seed " + std::to_string(seed) + ", " + std::to_string(runs) + " runs; faults:";
    for (const auto& [kind, count] : injected) line += " " + kind + " " + std::to_string(count);
    line += "; unrecoverable " + std::to_string(unrecoverable) + ", stores corrupted " + std::to_string(corrupted) +
            ", false successes " + std::to_string(false_success);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // Counts a store whose device directories hold what they should not.
  void checkStores(const std::vector<fs::path>& device_dirs, const std::map<std::string, std::string>& served) {
    std::string problems;
    for (const fs::path& dir : device_dirs) problems += StoreProblems(dir, served);
    if (!problems.empty()) {
      ++corrupted;
      ADD_FAILURE() << "store: " << problems;
    }
  }

  // Prints the counts; the campaign holds when all three stayed at 0.
  void finish() const {
    print();
    EXPECT_EQ(unrecoverable, 0);
    EXPECT_EQ(corrupted, 0);
    EXPECT_EQ(false_success, 0);
  }
};

// Runs argv with output discarded and, when kill_after_ms > 0, ends it with
// `sig` once that time has passed. Its exit code; -1 when a signal ended it.
int RunKilled(const std::vector<std::string>& argv, int kill_after_ms, int sig, int limit_ms) {
  qvtest::LaunchOptions options;
  options.out = qvtest::Sink::Null();
  options.err = qvtest::Sink::Null();
  qvtest::Process process(argv, options);
  if (process.wait(kill_after_ms > 0 ? kill_after_ms : limit_ms)) return process.ended().exit_code();
  return process.stop(kill_after_ms > 0 ? sig : SIGKILL).exit_code();
}

// Whether this process may make a private mount namespace and mount a tmpfs
// in it (root, or a system that allows it).
bool MountsAllowed() {
  const auto r = qvtest::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              "mount -t tmpfs -o size=64k qvprobe /mnt"});
  return r.exit_code == 0;
}

// ---------------------------------------------------------------------------
// Updates over TCP/IP.

std::string LoaderImage() {
  std::string image;
  for (int i = 0; i < 200; ++i) image += char(i * 7 + 3);
  return image;
}

// Carries the tag the simulated module reports as version 2.15.3 and the build.
std::string FirmwareImage(uint32_t build) {
  std::string image = "QVFW" + Be32(0x2F020F03) + Be32(build);
  for (int i = 0; i < 1500; ++i) image += char(i * 31 + i / 7);
  return image;
}

// The version word and build a module on `address`:`port` reports, asked
// directly over its TCP link (system options 7 and 43); {0, 0} when it does
// not answer within about two seconds (it may be restarting).
std::pair<uint32_t, uint32_t> AskModule(const std::string& address, int port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) usleep(100000);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    uint32_t version = 0, build = 0;
    bool have_version = false, have_build = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      const uint8_t ask[] = {0x02, 0x03, 0x03, 0x47, 0x20, 0x02, 0x03, 0x03, 0x6B, 0x20};
      if (write(fd, ask, sizeof ask) == ssize_t(sizeof ask)) {
        std::string in;
        pollfd p{fd, POLLIN, 0};
        while (!(have_version && have_build) && poll(&p, 1, 500) > 0) {
          char buffer[256];
          const ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          in.append(buffer, size_t(n));
          // Packets: address, length, data; the value replies are 03 OPTION 00 then 4 bytes.
          for (size_t at = 0; at + 2 <= in.size() && at + 2 + uint8_t(in[at + 1]) <= in.size();
               at += 2 + uint8_t(in[at + 1])) {
            const auto* d = reinterpret_cast<const uint8_t*>(in.data() + at + 2);
            if (uint8_t(in[at + 1]) != 7 || d[0] != 0x03 || d[2] != 0) continue;
            const uint32_t value = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
            if (d[1] == 0x07) version = value, have_version = true;
            if (d[1] == 0x2B) build = value, have_build = true;
          }
        }
      }
    }
    close(fd);
    if (have_version && have_build) return {version, build};
  }
  return {0, 0};
}

class NetnsFaultCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    write_file(work_ / "loader.bin", LoaderImage());
    write_file(work_ / "fw.bin", FirmwareImage(700));
    birdtool_pack(work_ / "700.bird", {"--loader", "268435456:" + (work_ / "loader.bin"), "--firmware",
                                       "16384:" + (work_ / "fw.bin"), "--build", kBuild, "--version", "2.15.3",
                                       "--model", "QVServo8", "--serial", kSerialText});
    bird_ = read_file(work_ / "700.bird");
    TrialDevice d;
    d.serial = kSerial;
    d.builds = {{kBuild, "2.15.3"}};
    d.images[kBuild] = bird_;
    add_device(data(), d);
    server_ = std::make_unique<TrialServer>(data());
  }

  fs::path data() const { return work_.path() / "data"; }
  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir() const { return store() / "updater" / kSerialText; }

  void StartModule(const std::vector<std::string>& fault) {
    module_.reset();
    std::vector<std::string> argv = {qvtest::program("modsim"), "--tcp", "0", "--bind", QV_NETNS_FAR,
                                     "--discoverable", "--serial", kSerialText, "--model", "18",
                                     "--version", "2.11.2", "--build", "300", "--restart-ms", "100"};
    argv.insert(argv.end(), fault.begin(), fault.end());
    module_ = std::make_unique<qvtest::Program>(argv);
  }

  std::vector<std::string> UpdaterArgv(const std::vector<std::string>& args, const std::string& url) const {
    std::vector<std::string> argv = {qvtest::program("Updater")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-u", url, "-i", store().string()});
    return argv;
  }

  // Whether the module reports the new firmware's version and build.
  bool RunsTheBuild() {
    return AskModule(QV_NETNS_FAR, module_->port()) == std::pair<uint32_t, uint32_t>{kNewVersionWord, 700};
  }

  // The faulty run with the store on a small tmpfs of its own, left with
  // `room` bytes free (rounded to pages), in a private mount namespace. The
  // store as the run left it replaces the real one afterwards.
  int RunOnFullDisk(const std::vector<std::string>& argv, int room) {
    const fs::path before = work_.path() / "before", after = work_.path() / "after";
    fs::remove_all(before);
    fs::remove_all(after);
    fs::create_directories(store());
    fs::copy(store(), before, fs::copy_options::recursive);
    fs::create_directories(after);
    std::string script =
        "set -e; before=$1; after=$2; shift 2; mount -t tmpfs -o size=256k qvfull \"$0\"; "
        "cp -a \"$before/.\" \"$0\"; head -c 400000 /dev/zero > \"$0/.filler\" 2>/dev/null || true; "
        "truncate -s -" + std::to_string(room) + " \"$0/.filler\"; set +e; \"$@\"; rc=$?; "
        "rm -f \"$0/.filler\"; cp -a \"$0/.\" \"$after\"; exit $rc";
    std::vector<std::string> full = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     script, store().string(), before.string(), after.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    const int code = RunKilled(full, 0, SIGKILL, 120000);
    fs::remove_all(store());
    fs::copy(after, store(), fs::copy_options::recursive);
    return code;
  }

  TempDir work_;
  std::string bird_;
  std::unique_ptr<TrialServer> server_;
  std::unique_ptr<qvtest::Program> module_;
};

// Module faults may land anywhere in the faulty run (or beyond it); the
// plain run then meets a module whose faults are switched off but which may
// have been left in its loader or half written. Download faults hit
// "-G -U"; their plain run is "-G -U" again.
TEST_F(NetnsFaultCampaign, PlainUpdateAfterAnyFaultReachesTheBuild) {
  Report report;
  report.name = "update fault campaign";
  report.seed = unsigned(EnvNumber("QV_CAMPAIGN_SEED", 1));
  report.runs = EnvNumber("QV_CAMPAIGN_RUNS", 50);
  std::mt19937 rng(report.seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  std::vector<std::string> kinds = {"lost-reply",    "silent-piece",   "wrong-count",   "wrong-sum",
                                    "silent-prepare", "prepare-status", "delayed-reply", "link-drop",
                                    "garbage",        "silent-load",    "module-restart", "sigkill",
                                    "sigint",         "server-stall",   "server-cut",    "server-slow",
                                    "reboot-lost",    "disk-full"};
  if (!MountsAllowed()) {
    std::printf("disk-full not drawn: no private mount namespace with a tmpfs can be made here\n");
    kinds.pop_back();
  }
  const std::map<std::string, std::string> served = {{std::string(kBuild) + ".bird", bird_}};

  for (int run = 0; run < report.runs; ++run) {
    const std::string kind = kinds[size_t(pick(0, int(kinds.size()) - 1))];
    ++report.injected[kind];
    std::vector<std::string> module_fault, server_fault;
    int kill_after_ms = 0, sig = SIGKILL, room = 0;
    const bool download = kind.rfind("server-", 0) == 0 || kind == "disk-full";
    const std::string shot = std::to_string(pick(1, 10)) + ":" + std::to_string(pick(1, 3));
    if (kind == "lost-reply") module_fault = {"--drop-replies", std::to_string(pick(1, 3))};
    if (kind == "silent-piece" || kind == "wrong-count") module_fault = {"--" + kind, shot};
    if (kind == "wrong-sum" || kind == "silent-prepare") module_fault = {"--" + kind, std::to_string(pick(1, 2))};
    if (kind == "prepare-status") module_fault = {"--prepare-status", "9@" + std::to_string(pick(1, 2))};
    if (kind == "delayed-reply") module_fault = {"--delay-ms", std::to_string(pick(1, 250))};
    if (kind == "link-drop") module_fault = {"--close-after", std::to_string(pick(1, 60))};
    if (kind == "garbage") module_fault = {"--garbage-after", std::to_string(pick(1, 60))};
    if (kind == "silent-load") module_fault = {"--silent-load"};
    if (kind == "reboot-lost") module_fault = {"--lost-reboot", "1:" + std::to_string(pick(1, 3))};
    if (kind == "module-restart") module_fault = {"--restart-at", std::to_string(pick(1, 100))};
    if (kind == "sigkill" || kind == "sigint") {
      kill_after_ms = pick(5, 400);  // an update takes some 300 ms here
      sig = kind == "sigkill" ? SIGKILL : SIGINT;
    }
    const std::string cut = "bird=" + std::to_string(pick(0, int(bird_.size() * 4 / 3)));
    if (kind == "server-stall") {
      server_fault = {"--stall", cut};
      kill_after_ms = pick(500, 3000);  // the tool's own low-speed limit is far longer
      sig = pick(0, 1) ? SIGKILL : SIGINT;
    }
    if (kind == "server-cut") server_fault = {"--close", cut};
    if (kind == "server-slow") server_fault = {"--delay", "bird=" + std::to_string(pick(100, 1500))};
    if (kind == "disk-full") room = pick(0, 12288);

    std::string what = kind;
    for (const auto& a : module_fault) what += " " + a;
    for (const auto& a : server_fault) what += " " + a;
    if (kill_after_ms > 0) what += " after " + std::to_string(kill_after_ms) + " ms";
    if (kind == "disk-full") what += " room " + std::to_string(room);
    SCOPED_TRACE("run " + std::to_string(run) + ": " + what);

    // Module faults meet a stored build; download faults the download of it.
    if (download) {
      fs::remove(device_dir() / (std::string(kBuild) + ".bird"));
    } else if (!fs::exists(device_dir() / (std::string(kBuild) + ".bird"))) {
      fs::create_directories(device_dir());
      write_file(device_dir() / (std::string(kBuild) + ".bird"), bird_);
    }
    StartModule(module_fault);
    const std::vector<std::string> args =
        download ? std::vector<std::string>{"-G", "-U", "-d", kSerialText} : std::vector<std::string>{"-U", "-d", kSerialText};
    int faulty = 0;
    if (kind == "disk-full") {
      faulty = RunOnFullDisk(UpdaterArgv(args, server_->url()), room);
    } else {
      std::unique_ptr<TrialServer> faulty_server;
      if (!server_fault.empty()) faulty_server = std::make_unique<TrialServer>(data(), server_fault);
      faulty = RunKilled(UpdaterArgv(args, (faulty_server ? *faulty_server : *server_).url()), kill_after_ms, sig,
                         120000);
    }
    if (std::getenv("QV_CAMPAIGN_VERBOSE") != nullptr) std::printf("run %d: %s: exit %d\n", run, what.c_str(), faulty);
    // A fault the faulty run did not reach is not left for the plain run:
    // the module goes on soundly from the state the faults left it in. It is
    // asked in any case, so that a module that restarted answers again
    // before the plain run looks for it.
    kill(module_->pid(), SIGHUP);
    usleep(50000);
    const bool runs_the_build = RunsTheBuild();
    if (faulty == 0 && !runs_the_build) {
      ++report.false_success;
      ADD_FAILURE() << "the faulty run succeeded but the module does not run build " << kBuild;
    }

    const ProgramResult plain = run_updater(UpdaterArgv(args, server_->url()), false, 120);
    if (plain.exit_code != 0 || !RunsTheBuild()) {
      ++report.unrecoverable;
      ADD_FAILURE() << "the plain run did not bring the module to build " << kBuild << "\n" << plain.out << plain.err;
    }
    report.checkStores({device_dir()}, served);
  }
  report.finish();
}

// ---------------------------------------------------------------------------
// Recoveries through the LPC boot ROM.

constexpr const char* kRomSerial = "0x11,0x22,0x33,0xACFAECEA";
constexpr const char* kScrambleKey = "11,22,33,ACFAECEA";

// A trial server holding build 4711 of the module that a boot ROM brings
// back, found by the ROM's fingerprint.
class RecoveryCampaign : public ::testing::Test {
 protected:
  // Packs build 4711 from the firmware options `image` (with `version`),
  // serves it and starts the server.
  void ServeModule(std::vector<std::string> image, const std::string& version) {
    image.insert(image.end(), {"--build", "4711", "--version", version, "--serial", kSerialText, "--model", "QV-HUB"});
    birdtool_pack(work_ / "4711.bird", image);
    bird_ = read_file(work_ / "4711.bird");
    TrialDevice module;
    module.serial = kSerial;
    module.builds = {{"4711", version}};
    module.images["4711"] = bird_;
    add_device(data(), module);
    write_file(data() / "fingerprints", "11 22 33 ACFAECEA 40F5849A 4711\n");
    server_ = std::make_unique<TrialServer>(data());
  }

  fs::path data() const { return work_.path() / "data"; }
  fs::path store() const { return work_.path() / "store"; }

  TempDir work_;
  std::string bird_;
  std::unique_ptr<TrialServer> server_;
};

class FaultCampaign : public RecoveryCampaign {
 protected:
  void SetUp() override {
    firmware_ = qvtest::Noise(6000, 3);
    write_file(work_ / "fw.bin", firmware_);
    ServeModule({"--firmware", "0:" + (work_ / "fw.bin"), "--scramble", kScrambleKey}, "2.11.2");
  }

  std::string firmware_;
};

// The ROM of every run starts with the flash the run before it left (the
// processor reset into its boot ROM); the plain recovery must leave the
// firmware in flash and start it.
TEST_F(FaultCampaign, PlainRecoveryAfterAnyFaultRestoresTheFirmware) {
  Report report;
  report.name = "recovery fault campaign";
  report.seed = unsigned(EnvNumber("QV_CAMPAIGN_SEED", 1));
  // Three in four recoveries go through the LPC boot ROM, the rest through the i.MX one.
  const int recoveries = EnvNumber("QV_CAMPAIGN_RECOVERIES", 6);
  report.runs = recoveries - std::max(1, recoveries / 4);
  std::mt19937 rng(report.seed * 7919u + 17u);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const std::vector<std::string> kinds = {"rom-silent", "garbled-reply", "lost-echo", "garbled-echo",
                                          "garbled-read", "rom-error",    "resends",   "sigkill", "sigint"};
  const std::map<std::string, std::string> served = {{"4711.bird", bird_}};
  const fs::path flash = work_.path() / "flash.bin";

  for (int run = 0; run < report.runs; ++run) {
    const std::string kind = kinds[size_t(pick(0, int(kinds.size()) - 1))];
    ++report.injected[kind];
    std::vector<std::string> fault;
    int kill_after_ms = 0, sig = SIGKILL;
    if (kind == "rom-silent") fault = {"silent-after=" + std::to_string(pick(1, 12000))};
    if (kind == "garbled-reply") fault = {"garbage=" + std::to_string(pick(1, 3))};
    if (kind == "lost-echo") fault = {"lose-echo=" + std::to_string(pick(1, 40))};
    if (kind == "garbled-echo") fault = {"corrupt-echo=" + std::to_string(pick(1, 40))};
    if (kind == "garbled-read") fault = {"corrupt-reads=" + std::to_string(pick(1, 3))};
    if (kind == "rom-error") fault = {std::string("error=") + "WECPU"[pick(0, 4)] + ":" + std::to_string(pick(1, 19))};
    if (kind == "resends") fault = {"resend-writes=" + std::to_string(pick(1, 20))};
    if (kind == "sigkill" || kind == "sigint") {
      kill_after_ms = pick(20, 900);  // a recovery takes some 700 ms here
      sig = kind == "sigkill" ? SIGKILL : SIGINT;
    }
    std::string what = kind;
    for (const auto& f : fault) what += " " + f;
    if (kill_after_ms > 0) what += " after " + std::to_string(kill_after_ms) + " ms";
    SCOPED_TRACE("recovery " + std::to_string(run) + ": " + what);

    // One ROM program per run; it writes its flash when stopped.
    auto rom = [&](const std::vector<std::string>& faults, const fs::path& events) {
      std::vector<std::string> argv = {qvtest::program("lpcisp_sim"), "--serial", kRomSerial, "--flash-out",
                                       flash.string(), "--events", events.string()};
      for (const auto& f : faults) argv.insert(argv.end(), {"--fault", f});
      if (fs::exists(flash)) {
        fs::copy_file(flash, work_.path() / "flash-in.bin", fs::copy_options::overwrite_existing);
        argv.insert(argv.end(), {"--flash-in", work_ / "flash-in.bin"});
      }
      return std::make_unique<qvtest::Program>(argv);
    };
    // Its flash holds the firmware and it was told to run it.
    auto recovered = [&](const fs::path& events) {
      const std::string f = read_file(flash);
      const std::string e = fs::exists(events) ? read_file(events) : "";
      return f.size() >= firmware_.size() && f.compare(0, firmware_.size(), firmware_) == 0 &&
             e.find("go 0x00000000") != std::string::npos;
    };
    const std::vector<std::string> base = {qvtest::program("Updater"), "-U", "-t", "RECOVER", "-u", server_->url(),
                                           "-i", store().string(), "-s"};

    const fs::path faulty_events = work_.path() / "events-faulty";
    fs::remove(faulty_events);
    auto faulty_rom = rom(fault, faulty_events);
    std::vector<std::string> argv = base;
    argv.push_back(faulty_rom->first_line().substr(4));
    const int faulty = RunKilled(argv, kill_after_ms, sig, 120000);
    faulty_rom->stop();
    if (faulty == 0 && !recovered(faulty_events)) {
      ++report.false_success;
      ADD_FAILURE() << "the faulty recovery succeeded but the flash does not hold the firmware";
    }

    const fs::path events = work_.path() / "events";
    fs::remove(events);
    auto plain_rom = rom({}, events);
    argv = base;
    argv.push_back(plain_rom->first_line().substr(4));
    const ProgramResult plain = qvtest::run(argv, [] {
      qvtest::RunOptions o;
      o.timeout_ms = 120000;
      return o;
    }());
    plain_rom->stop();
    if (plain.exit_code != 0 || !recovered(events)) {
      ++report.unrecoverable;
      ADD_FAILURE() << "the plain recovery did not restore the firmware\n" << plain.out << plain.err;
    }
    report.checkStores({store() / "updater" / kSerialText}, served);
  }
  report.finish();
}


// ---------------------------------------------------------------------------
// Recoveries through the i.MX boot ROM: its program on a pseudo-terminal
// starts the recovery loader, which usbemu then presents on emulated USB.
// A failed USB connect looks for link servers by multicast, so these run in
// the private network namespace.

class NetnsImxFaultCampaign : public RecoveryCampaign {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    write_file(work_ / "ld.bin", qvtest::Noise(3000, 9));
    birdtool_pack(work_ / "7.bird", {"--loader", "0x00910000:" + (work_ / "ld.bin"), "--loader-start", "0x00910400",
                                     "--build", "7", "--version", "1.0.0", "--serial", "ACFAECEA", "--model",
                                     "QV-HUB"});
    TrialDevice loader;
    loader.serial = 0xACFAECEA;
    loader.builds = {{"7", "1.0.0"}};
    loader.images["7"] = read_file(work_ / "7.bird");
    add_device(data(), loader);
    // The firmware's tags say serial number 40F5849A, version 2.15.3, build 4711.
    write_file(work_ / "imxfw.bin",
               std::string("QVSN\x40\xF5\x84\x9A" "QVFW\x2F\x02\x0F\x03\x00\x00\x12\x67", 20) + qvtest::Noise(3000, 4));
    ServeModule({"--firmware", "0x4000:" + (work_ / "imxfw.bin")}, "2.15.3");
  }

  // One boot ROM (with `faults`) and the recovery loader it starts on
  // emulated USB, running `script` ($UPDATER: the Updater with server and
  // store; $PORT: the ROM's pseudo-terminal) for at most `limit_ms`.
  qvtest::RunResult WithRom(const std::vector<std::string>& faults, const std::string& script, int limit_ms) {
    const fs::path events = work_.path() / "sdp-events";
    fs::remove(events);
    std::string rom = "exec '" + qvtest::program("imxsdp_sim") + "'";
    for (const auto& f : faults) rom += " --fault " + f;
    rom += " > '" + events.string() + "'";
    qvtest::LaunchOptions quiet;
    quiet.out = qvtest::Sink::Null();
    qvtest::Process sim({"/bin/sh", "-c", rom}, quiet);
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
      const std::string first = fs::exists(events) ? read_file(events) : "";
      if (first.rfind("pty ", 0) == 0 && first.find('\n') != std::string::npos)
        port = first.substr(4, first.find('\n') - 4);
      else
        usleep(10000);
    }
    qvtest::RunOptions options;
    options.timeout_ms = limit_ms;
    options.env = {"UPDATER='" + qvtest::program("Updater") + "' -u " + server_->url() + " -i '" + store().string() +
                       "'",
                   "PORT=" + port};
    return qvtest::run({qvtest::program("usbemu"), "--identifier", kScrambleKey, "--after-jump", events.string(), "-s",
                        "ACFAECEA", "--", "/bin/sh", "-c", script},
                       options);
  }
};

// The recovered module lists itself under its own serial number with the
// recovered build; the check runs in the same emulated bus as the recovery.
constexpr const char* kImxListed = "    40F5849A  02       00      QVHub8         2.15.3 (4711)\n";
// Recovery, then (when it succeeded) the listing; `limit` ("" for none)
// ends the recovery with a signal ("-s KILL 1.2": timeout's arguments).
std::string RecoverAndList(const std::string& limit = "") {
  const std::string recover = "eval \"" + (limit.empty() ? "" : "timeout " + limit + " ") +
                              "$UPDATER -U -t RECOVER -s \\\"$PORT\\\"\"";
  return recover + "; rc=$?; if [ $rc -eq 0 ]; then sleep 1; eval \"$UPDATER -D -t USB\"; fi; exit $rc";
}

TEST_F(NetnsImxFaultCampaign, PlainRecoveryAfterAnyFaultBringsTheModuleBack) {
  Report report;
  report.name = "i.MX recovery fault campaign";
  report.seed = unsigned(EnvNumber("QV_CAMPAIGN_SEED", 1));
  report.runs = std::max(1, EnvNumber("QV_CAMPAIGN_RECOVERIES", 6) / 4);
  std::mt19937 rng(report.seed * 104729u + 3u);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const std::vector<std::string> kinds = {"lost-status", "stray-answer", "failed-write", "rom-silent", "sigkill",
                                          "sigint"};
  const std::map<std::string, std::string> served = {{"4711.bird", bird_}, {"7.bird", read_file(work_ / "7.bird")}};

  for (int run = 0; run < report.runs; ++run) {
    const std::string kind = kinds[size_t(pick(0, int(kinds.size()) - 1))];
    ++report.injected[kind];
    std::vector<std::string> fault;
    std::string limit;
    if (kind == "lost-status") fault = {"ignore-status=" + std::to_string(pick(1, 3))};
    if (kind == "stray-answer") fault = {"chatter"};
    if (kind == "failed-write") fault = {"fail-complete"};
    if (kind == "rom-silent") fault = {"silent"};
    if (kind == "sigkill" || kind == "sigint") {
      const int after_ms = pick(100, 2000);
      limit = std::string("-s ") + (kind == "sigkill" ? "KILL " : "INT ") + std::to_string(after_ms / 1000) + "." +
              std::to_string(after_ms % 1000 / 100);
    }
    SCOPED_TRACE("i.MX recovery " + std::to_string(run) + ": " + kind + (fault.empty() ? "" : " " + fault[0]) +
                 (limit.empty() ? "" : " timeout " + limit));

    const qvtest::RunResult faulty = WithRom(fault, RecoverAndList(limit), 120000);
    if (faulty.exit_code == 0 && faulty.out.find(kImxListed) == std::string::npos) {
      ++report.false_success;
      ADD_FAILURE() << "the faulty recovery succeeded but the module is not listed with the build\n" << faulty.out;
    }
    // The processor is reset into its boot ROM; the plain recovery starts over.
    const qvtest::RunResult plain = WithRom({}, RecoverAndList(), 120000);
    if (plain.exit_code != 0 || plain.out.find(kImxListed) == std::string::npos) {
      ++report.unrecoverable;
      ADD_FAILURE() << "the plain recovery did not bring the module back\n" << plain.out << plain.err;
    }
    report.checkStores({store() / "updater" / kSerialText, store() / "updater" / "ACFAECEA"}, served);
  }
  report.finish();
}

}  // namespace
