// A whole firmware update of a simulated module over TCP on 127.0.0.1, with
// images of 256 KiB and 1 MiB, in packet mode and in UEI-bytes mode with
// pooled packets, against two plain socket baselines measured in the same
// run: a ping-pong of the same request and reply sizes with a trivial peer
// thread, and the tool's very bytes sent by a plain client straight to a
// simulator that starts as a loader (the simulator's own work per packet is
// then in the baseline too, so the tool's overhead is what remains). Also
// the simulator's share of a processor during the transfer, and the peak
// memory of a 1 MiB update run in a process of its own.
//
// The update runs in this process through the update flow's own helpers (the
// command line reaches TCP/IP modules only through multicast discovery, which
// must not leave a private network namespace). The simulator is the modsim
// program next to this one. A round trip is one request the host waits for
// (prepare, data piece or UEI byte block, sum, write); the count is derived
// from the protocol and checked against the simulator's own log of a second,
// untimed run.
//
// What bounds the time per round trip: on the host the caller writes its
// request itself (pooled packets gathered and written by the caller when it
// waits) and reads the reply from the socket itself, one thread as in the
// plain ping-pong; the context switches per round trip are printed beside
// the times. The update and the baselines run three times in turn and each
// figure is its kind's median round, so that the load of a shared machine
// falls on both sides alike.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "flows/UpdateFlow.h"
#include "link/aPacket.h"
#include "link/aUEI.h"
#include "objects/Module.h"
#include "testing/process.h"
#include "sim/birdtool/birdwriter.h"
#include "store/BirdFile.h"
#include "upgrade/UpdaterEntity.h"
#include "upgrade/UpgradeProtocol.h"
#include "wire_exchanges.h"

namespace {

using benchcommon::Quiet;

using Clock = std::chrono::steady_clock;
using Lumivard::Quorvanta::Module;
using Lumivard::Quorvanta::UpdaterEntity;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr uint32_t kLoaderAt = 0x10000000;
constexpr uint32_t kFirmwareAt = 0x00000000;
constexpr size_t kLoaderBytes = 4096;
constexpr size_t kBlockSize = 512;  // the simulated loader's block size
constexpr size_t kPiece = 26;       // image bytes per data packet
constexpr size_t kUeiPiece = 24;    // image bytes per UEI byte-block packet
// The simulator's deaf time after the loader start and after the reboot.
constexpr uint32_t kRestartMs = 50;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ---- the simulator -----------------------------------------------------------

struct Simulator {
  std::unique_ptr<qvtest::Program> process;
  pid_t pid = -1;
  uint16_t port = 0;

  bool start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {qvtest::program("modsim"), "--tcp", "0", "--address", "2", "--serial",
                                     "40F5849A", "--model", "18", "--restart-ms", std::to_string(kRestartMs)};
    args.insert(args.end(), extra.begin(), extra.end());
    try {
      process = std::make_unique<qvtest::Program>(args);
    } catch (const std::exception&) {
      return false;
    }
    unsigned p = 0;
    std::sscanf(process->first_line().c_str(), "listening tcp 127.0.0.1:%u", &p);
    pid = process->pid();
    port = uint16_t(p);
    return port != 0;
  }
  // Processor seconds the simulator has used so far.
  double cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
};

// Context switches (voluntary and not) of every thread of a process so far.
long Switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

long ThreadSwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

linkSpec TcpSpec(uint16_t port) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = TCPIP;
  spec.serial_num = kSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = port;
  return spec;
}

// ---- files -------------------------------------------------------------------

birdwriter::Bytes Image(size_t n, uint32_t seed) {
  birdwriter::Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x);
  }
  return b;
}

struct Bird {
  std::string path;
  size_t firmware = 0;
  size_t inflated = 0;  // the file's content once inflated
};

Bird MakeBird(const std::string& dir, size_t firmware) {
  birdwriter::Info info;
  info.build = 700;
  info.version = "2.15.3";
  info.serial = kSerial;
  info.model = "QVServo8";
  const std::vector<birdwriter::Block> blocks = {birdwriter::InfoBlock(info),
                                                 birdwriter::LoaderBlock(kLoaderAt, Image(kLoaderBytes, 7)),
                                                 birdwriter::FirmwareBlock(kFirmwareAt, Image(firmware, 11))};
  Bird b{dir + "/fw" + std::to_string(firmware / 1024) + "k.bird", firmware, birdwriter::Content(blocks).size()};
  birdwriter::WriteFile(b.path, birdwriter::Pack(blocks));
  return b;
}

// ---- the exchanges of the firmware transfer -----------------------------------

// Wire sizes (address, length, data) of one request and its reply.
struct Exchange {
  size_t request, reply;
};

std::vector<Exchange> TransferExchanges(size_t image, bool uei) {
  std::vector<Exchange> x = {{2 + 7, 2 + 5}};  // prepare
  for (size_t at = 0; at < image; at += kBlockSize) {
    const size_t chunk = std::min(kBlockSize, image - at);
    if (uei) {
      // Packets of command, option, index, up to 24 bytes and a sequence byte.
      const size_t packets = (chunk + kUeiPiece - 1) / kUeiPiece;
      x.push_back({packets * (2 + 4) + chunk, 2 + 3});
    } else {
      for (size_t p = 0; p < chunk; p += kPiece) x.push_back({2 + 2 + std::min(kPiece, chunk - p), 2 + 3});
    }
    x.push_back({2 + 2, 2 + 7});  // sum
    x.push_back({2 + 4, 2 + 3});  // write
  }
  return x;
}

// Requests awaiting a reply that the simulator logged after the loader was
// started: prepares, data pieces, last packets of UEI byte blocks, sums and
// writes.
size_t LoggedRoundTrips(const std::string& log) {
  std::ifstream in(log);
  size_t count = 0;
  bool loader_started = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<unsigned> b;
    std::string w;
    words >> w;
    if (w != "rx") continue;
    while (words >> w) b.push_back(unsigned(std::stoul(w, nullptr, 16)));
    if (b.size() < 4 || b[2] != 0x5F) continue;
    const unsigned sub = b[3];
    if (sub == 0x02) loader_started = true;
    if (!loader_started) continue;
    const size_t data = b.size() - 2;
    if (sub == 0x01 || sub == 0x03 || sub == 0x04 || sub == 0x05) ++count;
    if (sub == 0x8A && (!(b.back() & 0x80) || data < 27)) ++count;
  }
  return count;
}

// ---- plain socket ping-pong -----------------------------------------------------

bool ReadAll(int fd, uint8_t* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

struct PingPongResult {
  double seconds = 0;
  long switches = 0;  // context switches of both ends
};

// The exchanges replayed over a fresh TCP connection on 127.0.0.1 to a peer
// thread that reads each request whole and answers with as many bytes as the
// module would.
PingPongResult PingPong(const std::vector<Exchange>& exchanges) {
  PingPongResult result;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return result;
  }
  const int one = 1;
  long peerSwitches = 0;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(4096);
    const long s0 = ThreadSwitches();
    for (const Exchange& x : exchanges)
      if (!ReadAll(fd, buf.data(), x.request) || send(fd, buf.data(), x.reply, MSG_NOSIGNAL) != ssize_t(x.reply)) break;
    peerSwitches = ThreadSwitches() - s0;
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<uint8_t> buf(4096, 0x5F);
    const long s0 = ThreadSwitches();
    const auto t0 = Clock::now();
    for (const Exchange& x : exchanges)
      if (send(fd, buf.data(), x.request, MSG_NOSIGNAL) != ssize_t(x.request) || !ReadAll(fd, buf.data(), x.reply))
        break;
    result.seconds = Seconds(t0, Clock::now());
    result.switches = ThreadSwitches() - s0;
  }
  close(fd);
  peer.join();
  close(listener);
  result.switches += peerSwitches;
  return result;
}

// ---- plain socket client against the simulator ---------------------------------

// Whole packets (address, length, data) from a socket, however they arrive.
class PacketReader {
 public:
  explicit PacketReader(int fd) : fd_(fd) {}
  // The next packet's data bytes; false when the connection ends.
  bool next(std::vector<uint8_t>& data) {
    return packets_.next(data, [this](uint8_t* into, size_t room) -> long {
      const ssize_t r = recv(fd_, into, room, 0);
      return r > 0 ? long(r) : -1;
    });
  }

 private:
  int fd_;
  benchcommon::PacketSplitter packets_;
};

struct PlainResult {
  double seconds = 0;
  size_t trips = 0;      // exchanges answered as the tool expects
  double sim_cpu = 0;    // simulator's processor seconds during them
  long switches = 0;     // context switches of this thread and the simulator
};

// The exchanges sent by a plain socket client straight to the simulator: one
// send per exchange, then the reply read whole before the next request.
PlainResult PlainClient(const Simulator& sim, const std::vector<benchwire::Exchange>& exchanges) {
  PlainResult result;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sim.port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    PacketReader reader(fd);
    std::vector<uint8_t> reply;
    const double sim0 = sim.cpu();
    const long s0 = ThreadSwitches(), simSw0 = Switches(sim.pid);
    const auto t0 = Clock::now();
    for (const benchwire::Exchange& x : exchanges) {
      if (send(fd, x.request.data(), x.request.size(), MSG_NOSIGNAL) != ssize_t(x.request.size()) ||
          !reader.next(reply) || reply.size() < x.reply_starts.size() ||
          !std::equal(x.reply_starts.begin(), x.reply_starts.end(), reply.begin()))
        break;
      ++result.trips;
    }
    result.seconds = Seconds(t0, Clock::now());
    result.sim_cpu = sim.cpu() - sim0;
    result.switches = ThreadSwitches() - s0 + Switches(sim.pid) - simSw0;
  }
  close(fd);
  return result;
}

// ---- one update -------------------------------------------------------------------

struct Measured {
  bool ok = false;
  double total = 0;                          // connect to reboot
  double connect = 0;                        // connect and check the file against the module
  double loader = 0;                         // loader init, prepare and transfer
  double start = 0;                          // loader start and the reconnect to the loader
  double transfer = 0;                       // the firmware block's prepare and transfer
  double reboot = 0;                         // the reboot request until the link dropped
  double sim_cpu = 0;                        // simulator's processor seconds during the transfer
  double self_cpu = 0;                       // this process's
  long sim_switches = 0, self_switches = 0;  // context switches during the transfer
};

// Loader phase and firmware phase as the update command runs them (the loader
// phase's steps one by one, as _transfer_loader takes them, so each is timed
// on its own). Without `reboot` it ends after the transfer.
Measured Update(uint16_t port, const std::string& bird, bool uei, const Simulator* sim, bool reboot = true) {
  Measured m;
  Quiet display("update_bench");
  BirdFile file = std::move(*BirdFile::Open(bird));
  const auto t0 = Clock::now();
  Module target(0, 0);
  if (_disableNimbex(target, display) != aErrNone || target.connectFromSpec(TcpSpec(port)) != aErrNone ||
      !_validate_birdfile(display, file, target, kSerial))
    return m;
  const auto t1 = Clock::now();
  {
    UpdaterEntity loader;
    loader.init(&target, 0, true, false);
    if (loader.LoaderInit() != aErrNone) return m;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::LOADER_BLOCK)) {
      uint16_t blockSize = 0;
      const aErr prepared = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if ((prepared != aErrNone && prepared != aErrTimeout) || loader.LoaderTransfer(block.data, block.length) != aErrNone)
        return m;
    }
    m.loader = Seconds(t1, Clock::now());
    const aErr started = loader.LoaderStart();
    if (started != aErrNone && started != aErrTimeout) return m;
  }
  _reconnect_after_loader(target, kSerial);
  UpdaterEntity entity;
  entity.init(&target, 0, true, false);
  if (uei && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  if (uei != entity.usesUEIData()) return m;

  const double sim0 = sim ? sim->cpu() : 0, self0 = SelfCpu();
  const long simSw0 = sim ? Switches(sim->pid) : 0, selfSw0 = Switches(getpid());
  const auto x0 = Clock::now();
  aErr err = aErrNone;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::FIRMWARE_BLOCK)) {
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err == aErrNone) err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
    if (err != aErrNone) break;
  }
  const auto x1 = Clock::now();
  m.sim_cpu = sim ? sim->cpu() - sim0 : 0;
  m.self_cpu = SelfCpu() - self0;
  m.sim_switches = sim ? Switches(sim->pid) - simSw0 : 0;
  m.self_switches = Switches(getpid()) - selfSw0;
  if (err == aErrNone && reboot) err = entity.LoaderReboot(display);
  const auto t2 = Clock::now();
  m.total = Seconds(t0, t2);
  m.connect = Seconds(t0, t1);
  m.start = Seconds(t1, x0) - m.loader;
  m.transfer = Seconds(x0, x1);
  m.reboot = Seconds(x1, t2);
  m.ok = err == aErrNone;
  return m;
}

// ---- the cases ------------------------------------------------------------------------

struct Row {
  const char* name = "";
  Measured m;
  size_t trips = 0, logged = 0;
  PingPongResult baseline;  // the same exchanges over a plain socket to a trivial peer
  PlainResult plain;        // the tool's bytes from a plain socket client to the simulator
};

std::vector<Bird> gBirds;
std::string gDir;
std::vector<Row> gRows;

// The update and both baselines run kRounds times in turn, so that the
// load of a shared machine falls on all of them alike; each figure is the
// round with the median time of its own kind.
constexpr int kRounds = 3;

template <typename T, typename Seconds>
T MedianBy(std::vector<T> v, Seconds seconds) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return seconds(a) < seconds(b); });
  return v[v.size() / 2];
}

void BM_Update(benchmark::State& state, const char* name, size_t which, bool uei) {
  const Bird& bird = gBirds[which];
  Row row;
  row.name = name;
  const std::vector<Exchange> exchanges = TransferExchanges(bird.firmware, uei);
  row.trips = exchanges.size();
  std::vector<benchwire::Exchange> wire;
  {
    BirdFile file = std::move(*BirdFile::Open(bird.path));
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::FIRMWARE_BLOCK);
    if (blocks.size() != 1) {
      state.SkipWithError("the BIRD file has no single firmware block");
      return;
    }
    wire = benchwire::FirmwareBlock(blocks[0], uei, kAddress, kBlockSize);
  }
  // The plain client sends what the tool sends: the same exchanges, each
  // request of the same size.
  bool same = wire.size() == exchanges.size();
  for (size_t i = 0; same && i < wire.size(); ++i) same = wire[i].request.size() == exchanges[i].request;
  if (!same) {
    state.SkipWithError("the plain client's requests differ from the tool's");
    return;
  }
  std::vector<Measured> updates;
  std::vector<PingPongResult> pings;
  std::vector<PlainResult> plains;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Simulator sim;
      if (!sim.start({})) {
        state.SkipWithError("the simulator did not start");
        return;
      }
      updates.push_back(Update(sim.port, bird.path, uei, &sim));
      if (!updates.back().ok) {
        state.SkipWithError("the update failed");
        return;
      }
      pings.push_back(PingPong(exchanges));
      Simulator loader;
      if (!loader.start({"--recovery-loader"})) {
        state.SkipWithError("the simulator did not start");
        return;
      }
      plains.push_back(PlainClient(loader, wire));
    }
  }
  row.m = MedianBy(updates, [](const Measured& m) { return m.transfer; });
  row.baseline = MedianBy(pings, [](const PingPongResult& p) { return p.seconds; });
  row.plain = MedianBy(plains, [](const PlainResult& p) { return p.seconds; });
  {
    const std::string log = gDir + "/rx.log";
    std::filesystem::remove(log);
    Simulator counted;
    if (counted.start({"--log", log}) && Update(counted.port, bird.path, uei, nullptr, false).ok)
      row.logged = LoggedRoundTrips(log);
  }
  state.counters["round_trips"] = double(row.trips);
  state.counters["us_per_trip"] = 1e6 * row.m.transfer / double(row.trips);
  state.counters["baseline_us"] = 1e6 * row.baseline.seconds / double(row.trips);
  state.counters["sim_baseline_us"] = 1e6 * row.plain.seconds / double(row.trips);
  gRows.push_back(row);
}

BENCHMARK_CAPTURE(BM_Update, packet_256k, "packet mode, 256 KiB", 0, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Update, uei_pooled_256k, "UEI bytes pooled, 256 KiB", 0, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Update, packet_1m, "packet mode, 1 MiB", 1, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Update, uei_pooled_1m, "UEI bytes pooled, 1 MiB", 1, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- peak memory -----------------------------------------------------------------------

// Runs this program again as "--update-child PORT FILE UEI" (FILE "-": no
// update, the process's own floor) and returns the child's peak resident
// size in KiB, or -1.
long ChildPeakKiB(uint16_t port, const std::string& bird, bool uei) {
  qvtest::LaunchOptions options;
  options.out = qvtest::Sink::Inherit();
  qvtest::Process child({"/proc/self/exe", "--update-child", std::to_string(port), bird, uei ? "1" : "0"}, options);
  child.wait();
  return child.ended().exit_code() == 0 ? child.ended().usage.ru_maxrss : -1;
}

// Peak resident size of the Updater program showing its help (its floor).
long UpdaterHelpPeakKiB(const std::string& dir) {
  qvtest::LaunchOptions options;
  options.out = qvtest::Sink::Null();
  options.err = qvtest::Sink::Null();
  qvtest::Process child({qvtest::program("Updater"), "-h", "-i", dir + "/store"}, options);
  child.wait();
  return child.ended().usage.ru_maxrss;
}

int UpdateChild(char** argv) {
  if (std::strcmp(argv[3], "-") == 0) return 0;
  return Update(uint16_t(std::atoi(argv[2])), argv[3], argv[4][0] == '1', nullptr).ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--update-child") == 0) return UpdateChild(argv);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/qv_update_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gDir = pattern;
  gBirds = {MakeBird(gDir, 256 * 1024), MakeBird(gDir, 1024 * 1024)};
  benchmark::RunSpecifiedBenchmarks();

  long peak = -1, floor = -1;
  {
    Simulator sim;
    if (sim.start({})) {
      floor = ChildPeakKiB(sim.port, "-", true);
      peak = ChildPeakKiB(sim.port, gBirds[1].path, true);
    }
  }
  const long updaterFloor = UpdaterHelpPeakKiB(gDir);
  std::filesystem::remove_all(gDir);

  std::printf("\n%-26s %7s %7s %6s %6s %6s %7s %7s %6s %7s %6s %6s %5s %5s %5s %9s %7s %7s\n",
              "update over TCP 127.0.0.1", "total s", "xfer s", "trips", "logged", "plain", "us/trip", "peer us",
              "ratio", "sim us", "ratio", "goal", "sim%", "simb%", "host%", "cs/trip", "peer cs", "sim cs");
  for (const Row& r : gRows) {
    const double trips = double(r.trips);
    const double us = 1e6 * r.m.transfer / trips, base = 1e6 * r.baseline.seconds / trips;
    const double simBase = 1e6 * r.plain.seconds / trips;
    std::printf("%-26s %7.2f %7.3f %6zu %6zu %6zu %7.1f %7.1f %6.2f %7.1f %6.2f %6s %5.0f %5.0f %5.0f "
                "%4.1f+%-4.1f %7.1f %7.1f\n",
                r.name, r.m.total, r.m.transfer, r.trips, r.logged, r.plain.trips, us, base, base > 0 ? us / base : 0,
                simBase, simBase > 0 ? us / simBase : 0, "<=1.2", 100 * r.m.sim_cpu / r.m.transfer,
                r.plain.seconds > 0 ? 100 * r.plain.sim_cpu / r.plain.seconds : 0, 100 * r.m.self_cpu / r.m.transfer,
                double(r.m.self_switches) / trips, double(r.m.sim_switches) / trips,
                double(r.baseline.switches) / trips, double(r.plain.switches) / trips);
  }
  std::printf("\n%-26s %8s %8s %8s %8s %8s %8s %9s %6s %6s\n", "phases (s)", "connect", "loader", "start",
              "firmware", "reboot", "total", "own work", "ratio", "goal");
  for (const Row& r : gRows) {
    // The module's own work: the two transfers and its two restarts.
    const double own = r.m.loader + r.m.transfer + 2 * kRestartMs / 1000.0;
    std::printf("%-26s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %6.2f %6s\n", r.name, r.m.connect, r.m.loader,
                r.m.start, r.m.transfer, r.m.reboot, r.m.total, own, own > 0 ? r.m.total / own : 0, "<=1.1");
  }
  const long inflatedKiB = long(gBirds[1].inflated / 1024);
  std::printf("\n%-48s %9s %9s\n", "peak resident size (ru_maxrss of its own process)", "KiB", "goal KiB");
  std::printf("%-48s %9ld %9s\n", "  this program, no update (floor)", floor, "-");
  std::printf("%-48s %9ld %9ld\n", "  this program, 1 MiB update (UEI bytes pooled)", peak, 4 * inflatedKiB + 4096);
  std::printf("%-48s %9ld %9ld\n", "    of which the update (peak - floor)", peak - floor, 4 * inflatedKiB);
  std::printf("%-48s %9ld %9s\n", "  Updater -h, for comparison", updaterFloor, "-");
  std::printf("  BIRD file inflated: %ld KiB; goal: 4x that (plus 4 MiB for the process itself)\n", inflatedKiB);
  std::printf(
      "\ntotal s: connect to reboot; xfer s: the firmware block's prepare and chunks, on which the\n"
      "  per-trip figures are taken\n"
      "phases: connect (and the file checked against the module), loader (init, prepare, transfer),\n"
      "  start (the load request, the module's restart into its loader and the reconnect), firmware\n"
      "  (= xfer s), reboot (the request until the link dropped); own work: loader + firmware + the\n"
      "  simulator's two restarts of %u ms; ratio: total / own work\n"
      "trips: round trips of the transfer from the protocol; logged: the same counted in the simulator's\n"
      "  log of an untimed second run; plain: round trips the plain client below completed with the\n"
      "  replies the tool expects\n"
      "peer us: the same exchanges (request and reply sizes) over a plain TCP socket on 127.0.0.1 to a\n"
      "  trivial peer thread; it leaves out the simulator's own work, so its ratio overstates the tool's\n"
      "sim us: the tool's very bytes (same request builders, packet wire form, UEI byte-block packets\n"
      "  pooled into one write per block) sent by a plain socket client straight to a simulator started\n"
      "  as a recovery loader, each reply read whole before the next request; the goal (<=1.2) is judged\n"
      "  on this ratio\n"
      "sim%% / host%%: processor time of the simulator / of this process during the transfer, in percent of\n"
      "  one core; simb%%: the simulator's during the plain client's run\n"
      "cs/trip: context switches per round trip, this process + simulator; peer cs: both ends of the\n"
      "  trivial ping-pong; sim cs: the plain client's thread + simulator\n",
      unsigned(kRestartMs));
  benchmark::Shutdown();
  return 0;
}
