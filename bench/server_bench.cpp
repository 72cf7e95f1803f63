// The link server against the module simulator, all in the same run:
//   - round trip of a model query through a server versus over a direct TCP
//     link to the same simulated module (the baseline), and versus the
//     floor of two processes talking ZeroMQ: a plain DEALER/ROUTER ping-pong
//     over 127.0.0.1 between this process and an echo process, plus the
//     direct round trip (a served request crosses both). The three are
//     measured in alternating turns, so a busy machine slows all alike; the
//     direct link reaches a twin of the served module (a second modsim
//     process with the same arguments), since a module serves only the host
//     that connected last;
//   - the same round trip over emulated USB, the link server's real use:
//     through a server process in server mode (aLink_CreateServer on an
//     emulated module, local-only) versus a direct USB link to a twin module
//     (other serial number, same settings), in alternating turns;
//   - requests per second with 1, 2 and 4 clients at once, against the
//     single-client figure;
//   - the server process's processor time while 4 clients are connected and
//     idle;
//   - stream samples delivered to 4 streaming clients while the module sends
//     10,000 samples per second, against the samples sent.
//
// The simulators (the modsim program) and the servers each run as a process
// of their own, so a server's processor time is its alone; the streaming
// module is a simulated module in this process, whose samples a thread
// sends at a fixed pace. The server processes are forked before this process
// makes any thread or ZeroMQ socket. The server joins
// the loopback probe's multicast group, so the whole benchmark runs in a
// private network namespace (scripts/netns-run; it restarts itself there).
//
// The emulated USB rows come from two more runs of this program, each under
// the usbemu program (which attaches a simulated module with the TCP/IP
// simulators' settings and runs its command under umockdev-wrapper): the
// server process (--serve-usb) and the measuring run (--usb-round-trips),
// which find the emulation through the environment and preload they
// inherit. Only these runs are under the emulation's preload, so the TCP/IP
// rows stay as they were. The USB rows are left out, with a note, when the
// emulation cannot run.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <czmq.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "link/aLink.h"
#include "link/aUEI.h"
#include "server/aLinkServer.h"
#include "server/aServer.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"
#include "testing/stop_process.h"

namespace {

using benchcommon::Median;
using benchcommon::Percentile;

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 18;
const uint8_t kQuery[3] = {0x03, 0x48, 0x20};  // model query
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

pid_t gSimPid = -1;  // the module of the direct link
uint16_t gSimPort = 0;
pid_t gServedSimPid = -1;  // its twin, which the server serves
uint16_t gServedSimPort = 0;
uint16_t gServerPort = 0;

struct Results {
  double directUs = 0;
  double servedUs = 0;
  double pingPongUs = 0;
  double perSecond[5] = {};
  double idleCpu = -1;
  double samplesSentPerSecond = 0;
  double samplesDeliveredPerSecond = 0;  // all clients together
  uint64_t samplesLost = 0;
  // Emulated USB; usbNote tells why they are missing when they are.
  double usbDirectUs = 0, usbServedUs = 0;
  double usbDirectP10Us = 0, usbServedP10Us = 0;
  std::string usbNote;
} gResults;

// The emulated modules: the direct link's and its twin, which the server
// process serves. Same address and model as the TCP/IP simulators.
constexpr uint32_t kUsbDirectSerial = 0x5EB0C001;
constexpr uint32_t kUsbServedSerial = 0x5EB0C002;
constexpr int kUsbTurns = 15;
constexpr int kUsbTurnSize = 200;
// The whole emulated USB run, its set-up included, ends within this.
constexpr int kUsbRunLimitS = 120;

// In a forked child: becomes argv[0] with argv, or ends.
[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Runs argv, returns its pid and the first line it printed.
pid_t Spawn(const std::vector<std::string>& argv, std::string* firstLine) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    Exec(argv);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  if (std::fgets(line, sizeof line, f) != nullptr) *firstLine = line;
  std::fclose(f);
  return pid;
}

// A server process: told the port of a simulated module, it makes a TCP/IP
// link to it and a local-only server on that, answers with the server's port
// (0 on failure) and serves until a signal ends it.
struct ServerChild {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;

  // Forks; must run before this process has threads or sockets.
  bool fork() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      uint16_t simPort = 0;
      if (read(down[0], &simPort, sizeof simPort) != sizeof simPort) _exit(1);
      uint32_t link = aLink_CreateTCPIP(kLoopback, simPort);
      aServer* server = link != 0 ? aServer_Create(link, 0, true) : nullptr;
      uint16_t port = 0;
      if (server != nullptr &&
          aLink_AttachServer(link, server, [](void* s) {
            auto* p = static_cast<aServer*>(s);
            aServer_Destroy(&p);
          }) == aErrNone &&
          aServer_Start(server) == aErrNone) {
        aServer_SetModel(server, kModel);
        aServer_GetPort(server, &port);
      }
      if (write(up[1], &port, sizeof port) != sizeof port) _exit(1);
      for (;;) pause();  // a signal ends the process
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
    return pid > 0;
  }
  // Starts serving the module on simPort; the server's port, 0 on failure.
  uint16_t serve(uint16_t simPort) {
    uint16_t port = 0;
    if (write(toChild, &simPort, sizeof simPort) != sizeof simPort) return 0;
    if (read(fromChild, &port, sizeof port) != sizeof port) return 0;
    return port;
  }
  ~ServerChild() {
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
    if (pid > 0) qvtest::StopProcess(pid);
  }
};

ServerChild* gServer = nullptr;

// An echo process: a plain ZMQ_ROUTER on 127.0.0.1 that sends every message
// straight back, with nothing between its socket and the caller's.
struct EchoChild {
  pid_t pid = -1;
  uint16_t port = 0;

  // Forks; must run before this process has threads or sockets.
  bool fork() {
    int up[2];
    if (pipe(up) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      close(up[0]);
      void* context = zmq_ctx_new();
      void* router = zmq_socket(context, ZMQ_ROUTER);
      char endpoint[64] = {};
      size_t size = sizeof endpoint;
      uint16_t bound = 0;
      unsigned parsed = 0;
      if (zmq_bind(router, "tcp://127.0.0.1:*") == 0 &&
          zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size) == 0 &&
          std::sscanf(endpoint, "tcp://127.0.0.1:%u", &parsed) == 1)
        bound = uint16_t(parsed);
      if (write(up[1], &bound, sizeof bound) != sizeof bound || bound == 0) _exit(1);
      for (;;) {  // a signal ends the process
        uint8_t id[256], data[256];
        const int idSize = zmq_recv(router, id, sizeof id, 0);
        const int dataSize = idSize > 0 ? zmq_recv(router, data, sizeof data, 0) : -1;
        if (dataSize < 0) continue;
        zmq_send(router, id, size_t(idSize), ZMQ_SNDMORE);
        zmq_send(router, data, size_t(dataSize), 0);
      }
    }
    close(up[1]);
    if (pid > 0 && read(up[0], &port, sizeof port) != sizeof port) port = 0;
    close(up[0]);
    return pid > 0 && port != 0;
  }
  ~EchoChild() {
    if (pid > 0) qvtest::StopProcess(pid);
  }
};

EchoChild* gEcho = nullptr;

bool IsModelReply(const aPacket* p, const void*) {
  return p->address == kAddress && p->dataSize == 4 && p->data[0] == 0x03;
}

// One model query and its answer; false when none came.
bool RoundTrip(uint32_t link, const aPacket* request) {
  aLink_PutPacket(link, request);
  aPacket* reply = aLink_AwaitFirst(link, IsModelReply, nullptr, 2000);
  if (reply == nullptr) return false;
  aPacket_Destroy(&reply);
  return true;
}

// The server takes its simulator over (a simulated module serves the host
// that connected last), so the direct link talks to a twin: a second modsim
// process started with the same arguments.
bool EnsureServer() {
  if (gServerPort == 0) gServerPort = gServer->serve(gServedSimPort);
  return gServerPort != 0;
}

// One request-sized frame to the echo process and back; false when none came.
bool PingPong(void* dealer, const uint8_t* frame, size_t size) {
  uint8_t answer[64];
  return zmq_send(dealer, frame, size, 0) >= 0 && zmq_recv(dealer, answer, sizeof answer, 0) >= 0;
}

// The three round trips in turns of kTurnSize each, so that the load of a
// shared machine weighs on all three alike:
//   - the ping-pong on a DEALER of this process's ZeroMQ context (as a client
//     link's) with the echo process;
//   - the direct TCP/IP link to a simulated module;
//   - the client link through the server process to the twin module.
void BM_RoundTrips(benchmark::State& state) {
  constexpr int kTurns = 15;
  constexpr int kTurnSize = 200;
  if (!EnsureServer()) {
    state.SkipWithError("the server did not start");
    return;
  }
  uint32_t direct = aLink_CreateTCPIP(kLoopback, gSimPort);
  uint32_t served = aLink_CreateClient(kLoopback, gServerPort, 0);
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  if (dealer != nullptr) {
    zsock_set_linger(dealer, 0);
    zsock_set_rcvtimeo(dealer, 2000);
    if (zsock_connect(dealer, "tcp://127.0.0.1:%u", unsigned(gEcho->port)) != 0) zsock_destroy(&dealer);
  }
  aPacket* request = aPacket_CreateWithData(kAddress, 3, kQuery);
  const uint8_t frame[5] = {kAddress, 3, kQuery[0], kQuery[1], kQuery[2]};
  std::vector<double> pingPong, directUs, servedUs;
  const char* failed = direct == 0 || served == 0 || dealer == nullptr ? "a link or socket was not made" : nullptr;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns && failed == nullptr; ++turn) {
      auto measure = [&](std::vector<double>& samples, auto&& once) {
        for (int i = 0; i < kTurnSize && failed == nullptr; ++i) {
          const auto t0 = Clock::now();
          if (!once()) failed = "no reply";
          samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      };
      measure(pingPong, [&] { return PingPong(zsock_resolve(dealer), frame, sizeof frame); });
      measure(directUs, [&] { return RoundTrip(direct, request); });
      measure(servedUs, [&] { return RoundTrip(served, request); });
    }
  }
  if (failed != nullptr) state.SkipWithError(failed);
  aPacket_Destroy(&request);
  zsock_destroy(&dealer);
  if (served != 0) aLink_Destroy(&served);
  if (direct != 0) aLink_Destroy(&direct);
  gResults.pingPongUs = Median(pingPong);
  gResults.directUs = Median(directUs);
  gResults.servedUs = Median(servedUs);
  state.counters["pingpong_us"] = gResults.pingPongUs;
  state.counters["direct_us"] = gResults.directUs;
  state.counters["served_us"] = gResults.servedUs;
  // The fastest tenth: what the paths take when the machine leaves them be.
  state.counters["pingpong_p10_us"] = Percentile(pingPong, 0.1);
  state.counters["direct_p10_us"] = Percentile(directUs, 0.1);
  state.counters["served_p10_us"] = Percentile(servedUs, 0.1);
}

// ---- emulated USB ----------------------------------------------------------

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

std::string SerialText(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// --serve-usb SERIAL, under the emulation: server mode on the module,
// local-only. Prints "serving PORT" (PORT 0 when the module could not be
// served) and serves until its standard input ends (or SIGTERM, SIGINT),
// then closes the module. Ends too when the process that started it ends.
int ServeUsb(uint32_t serial) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Blocked before the library makes its threads, which inherit the mask:
  // only the loop below takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  uint16_t port = 0;
  uint32_t networkInterface = 0;  // 127.0.0.1
  uint32_t link = aLink_CreateServer(serial, &port, &networkInterface, true);
  std::printf("serving %u\n", link != 0 ? unsigned(port) : 0u);
  std::fflush(stdout);
  if (link == 0) return 1;
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    pollfd in{0, POLLIN, 0};
    char byte;
    if (poll(&in, 1, 0) > 0 && read(0, &byte, 1) <= 0) break;  // the starter closed it, or went away
  }
  aLink_Destroy(&link);
  return 0;
}

// --usb-round-trips PORT, under the emulation: measures the model query's
// round trip in turns of kUsbTurnSize, over a direct USB link to the module
// and over a client link through the server on 127.0.0.1:PORT. Prints one
// line: "usb DIRECT SERVED DIRECT_P10 SERVED_P10" (medians and fastest
// tenths in microseconds), or "usb failed: WHY". Ends too when the process
// that started it ends.
int UsbRoundTrips(uint16_t port) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  uint32_t direct = aLink_CreateUSB(kUsbDirectSerial);
  uint32_t served = port != 0 ? aLink_CreateClient(kLoopback, port, 0) : 0;
  aPacket* request = aPacket_CreateWithData(kAddress, 3, kQuery);
  std::vector<double> directUs, servedUs;
  const char* failed = direct == 0 ? "no direct USB link" : served == 0 ? "no client link" : nullptr;
  for (int turn = 0; turn < kUsbTurns && failed == nullptr; ++turn) {
    for (auto [samples, link] : {std::pair{&directUs, direct}, std::pair{&servedUs, served}}) {
      for (int i = 0; i < kUsbTurnSize && failed == nullptr; ++i) {
        const auto t0 = Clock::now();
        if (!RoundTrip(link, request))
          failed = link == direct ? "no reply over the direct link" : "no reply through the server";
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  aPacket_Destroy(&request);
  if (served != 0) aLink_Destroy(&served);
  if (direct != 0) aLink_Destroy(&direct);
  if (failed != nullptr)
    std::printf("usb failed: %s\n", failed);
  else
    std::printf("usb %.3f %.3f %.3f %.3f\n", Median(directUs), Median(servedUs), Percentile(directUs, 0.1),
                Percentile(servedUs, 0.1));
  std::fflush(stdout);
  return failed == nullptr ? 0 : 1;
}

// A program started with pipes on its standard input and output.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  explicit Piped(const std::vector<std::string>& argv) {
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
      Exec(argv);
    }
    close(down[0]);
    close(up[1]);
    in = down[1];
    out = up[0];
  }
  // What it printed up to the next line end, until the deadline; empty when
  // nothing came.
  std::string line(Clock::time_point deadline) {
    std::string text;
    char c = 0;
    while (out >= 0 && Clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ready = poll(&p, 1, int(std::max<int64_t>(1, left)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
      text += c;
    }
    return text;
  }
  // Closes its standard input (a --serve-usb run ends on that), waits for it
  // to end until the deadline, then ends it by signal.
  void end(Clock::time_point deadline) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    if (pid <= 0) return;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid, &status, WNOHANG) == 0) qvtest::StopProcess(pid);
    pid = -1;
  }
  ~Piped() { end(Clock::now()); }
};

// The emulated USB round trips. Two runs of the usbemu program, each with one
// module of the same settings: one runs the server process (--serve-usb) on
// its module, the other the measuring run (--usb-round-trips) with the
// direct link to the twin. Each has an emulation of its own: opening a
// module reads the serial number of every attached one, and an emulated
// module hands its finished requests to whichever process reaps first, so
// a process must not see the module another has open. Bounded: whatever
// has not ended within kUsbRunLimitS is stopped (the processes under a
// usbemu run end with it).
void MeasureUsb() {
  const std::string self = SelfPath();
  if (access(QV_BIN_DIR "/usbemu", X_OK) != 0 || self.empty()) {
    gResults.usbNote = "the usbemu program is not built";
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(kUsbRunLimitS);
  auto emulated = [&](uint32_t serial, std::vector<std::string> command) {
    std::vector<std::string> argv = {QV_BIN_DIR "/usbemu", "-a", std::to_string(kAddress), "-m",
                                     std::to_string(kModel), "-s", SerialText(serial), "--", self};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  Piped server(emulated(kUsbServedSerial, {"--serve-usb", SerialText(kUsbServedSerial)}));
  unsigned port = 0;
  if (std::sscanf(server.line(deadline).c_str(), "serving %u", &port) != 1 || port == 0 || port > 0xFFFF) {
    gResults.usbNote = "the server process did not serve the module (umockdev-wrapper installed?)";
    return;
  }
  Piped run(emulated(kUsbDirectSerial, {"--usb-round-trips", std::to_string(port)}));
  const std::string line = run.line(deadline);
  run.end(deadline);
  server.end(deadline + std::chrono::seconds(5));
  Results& r = gResults;
  if (line.rfind("usb failed: ", 0) == 0)
    r.usbNote = line.substr(12);
  else if (std::sscanf(line.c_str(), "usb %lf %lf %lf %lf", &r.usbDirectUs, &r.usbServedUs, &r.usbDirectP10Us,
                       &r.usbServedP10Us) != 4)
    r.usbNote = "the emulated USB run gave no figures";
}

void BM_UsbRoundTrips(benchmark::State& state) {
  for (auto _ : state) MeasureUsb();
  if (!gResults.usbNote.empty()) {
    state.SkipWithError(gResults.usbNote.c_str());
    return;
  }
  state.counters["direct_us"] = gResults.usbDirectUs;
  state.counters["served_us"] = gResults.usbServedUs;
  state.counters["direct_p10_us"] = gResults.usbDirectP10Us;
  state.counters["served_p10_us"] = gResults.usbServedP10Us;
}

void BM_ServedClients(benchmark::State& state) {
  const int clients = int(state.range(0));
  if (!EnsureServer()) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<uint32_t> links;
  for (int i = 0; i < clients; ++i) links.push_back(aLink_CreateClient(kLoopback, gServerPort, 0));
  if (std::count(links.begin(), links.end(), 0u) > 0) {
    state.SkipWithError("a client link was not made");
  } else {
    for (auto _ : state) {
      std::atomic<uint64_t> done{0};
      std::atomic<bool> failed{false};
      const auto end = Clock::now() + std::chrono::seconds(2);
      const auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (uint32_t link : links) {
        threads.emplace_back([&, link] {
          aPacket* request = aPacket_CreateWithData(kAddress, 3, kQuery);
          while (Clock::now() < end) {
            if (!RoundTrip(link, request)) {
              failed = true;
              break;
            }
            ++done;
          }
          aPacket_Destroy(&request);
        });
      }
      for (auto& t : threads) t.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      gResults.perSecond[clients] = double(done) / seconds;
      state.counters["req_per_s"] = gResults.perSecond[clients];
      if (failed) state.SkipWithError("a request got no reply");
    }
  }
  for (uint32_t& link : links)
    if (link != 0) aLink_Destroy(&link);
}

BENCHMARK(BM_RoundTrips)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UsbRoundTrips)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServedClients)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseRealTime();

// Processor seconds the threads of a process have run so far, to the
// scheduler's nanosecond (the tick-counted times in /proc/<pid>/stat would
// round an idle server's share to 0 or 0.1%).
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  unsigned long long ns = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long running = 0;
    if (f >> running) ns += running;
  }
  closedir(dir);
  return double(ns) / 1e9;
}

double IdleServerCpuPercent(int clients, int seconds) {
  if (!EnsureServer()) return -1;
  std::vector<uint32_t> links;
  for (int i = 0; i < clients; ++i) links.push_back(aLink_CreateClient(kLoopback, gServerPort, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections settle
  const double c0 = CpuSeconds(gServer->pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = CpuSeconds(gServer->pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (uint32_t& link : links)
    if (link != 0) aLink_Destroy(&link);
  return c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / wall;
}

// Counts the stream samples a client link receives (the filter runs on its
// input thread) and checks their running numbers for gaps.
struct SampleCounter {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> gaps{0};
  uint32_t next = 0;
};

bool CountSample(const aPacket* p, void* reference) {
  if (!aUEI_isStreamPacket(p)) return false;
  auto* c = static_cast<SampleCounter*>(reference);
  const uint32_t n = uint32_t(aUEI_RetrieveInt(p->data + 3));
  if (n != c->next) ++c->gaps;
  c->next = n + 1;
  ++c->received;
  return true;
}

// 10,000 samples per second for `seconds` from a simulated module in this
// process, through a server process, to `clients` streaming client links.
void MeasureStreaming(ServerChild& child, int clients, int seconds) {
  qvsim::ModuleConfig config;
  config.address = kAddress;
  config.model = kModel;
  config.heartbeat_ms = 100;  // a heartbeat sends the last batch on
  config.clock = qvsim::steady_ms;
  qvsim::SimModule sim(config);
  qvsim::TcpServer tcp(sim, 0);
  const uint16_t port = child.serve(tcp.port());
  if (port == 0) return;
  std::vector<uint32_t> links;
  std::vector<std::unique_ptr<SampleCounter>> counters;
  const uint8_t enable[7] = {0x5D, 0x81, 0x20, 1, 0, 0, 0};
  for (int i = 0; i < clients; ++i) {
    const uint32_t link = aLink_CreateClient(kLoopback, port, 0);
    if (link == 0) continue;
    counters.push_back(std::make_unique<SampleCounter>());
    aLink_InstallUserPacketFilter(link, CountSample, counters.back().get());
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof enable, enable);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    links.push_back(link);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the enable requests are answered (or not)
  constexpr int kPerMs = 10;  // 10,000 per second
  const uint32_t total = uint32_t(seconds) * 1000u * kPerMs;
  const auto t0 = Clock::now();
  for (uint32_t n = 0; n < total; n += kPerMs) {
    for (int k = 0; k < kPerMs; ++k) {
      qvsim::Packet sample{kAddress, {0x03, 0x07, 0x40, 0, 0, 0, 0, 0}};
      const uint32_t v = n + uint32_t(k);
      sample.data[3] = uint8_t(v >> 24);
      sample.data[4] = uint8_t(v >> 16);
      sample.data[5] = uint8_t(v >> 8);
      sample.data[6] = uint8_t(v);
      sim.send(sample);
    }
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(uint64_t(n + kPerMs) * 100));
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last batches arrive
  uint64_t delivered = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    aLink_InstallUserPacketFilter(links[i], nullptr, nullptr);
    delivered += counters[i]->received;
    gResults.samplesLost += total - std::min<uint64_t>(total, counters[i]->received) + counters[i]->gaps;
    aLink_Destroy(&links[i]);
  }
  gResults.samplesLost += uint64_t(clients - int(links.size())) * total;
  gResults.samplesSentPerSecond = total / sendSeconds;
  gResults.samplesDeliveredPerSecond = delivered / sendSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* in = std::getenv("QV_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
    std::vector<char*> args = {const_cast<char*>(QV_SOURCE_DIR "/scripts/netns-run")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "server_bench: cannot run scripts/netns-run\n");
    return 1;
  }
  // The runs under the emulation (see MeasureUsb).
  if (argc == 3 && std::strcmp(argv[1], "--serve-usb") == 0)
    return ServeUsb(uint32_t(std::strtoul(argv[2], nullptr, 16)));
  if (argc == 3 && std::strcmp(argv[1], "--usb-round-trips") == 0)
    return UsbRoundTrips(uint16_t(std::strtoul(argv[2], nullptr, 10)));
  benchmark::Initialize(&argc, argv);
  ServerChild server, streamServer;
  EchoChild echo;
  if (!server.fork() || !streamServer.fork() || !echo.fork()) {
    std::fprintf(stderr, "server_bench: cannot start the server processes\n");
    return 1;
  }
  gServer = &server;
  gEcho = &echo;
  const std::vector<std::string> simArgs = {std::string(QV_BIN_DIR) + "/modsim", "--tcp", "0", "--address", "6",
                                            "--model", "18"};
  for (auto [pid, port] : {std::pair{&gSimPid, &gSimPort}, std::pair{&gServedSimPid, &gServedSimPort}}) {
    std::string first;
    *pid = Spawn(simArgs, &first);
    unsigned listening = 0;
    if (*pid <= 0 || std::sscanf(first.c_str(), "listening tcp 127.0.0.1:%u", &listening) != 1) {
      std::fprintf(stderr, "server_bench: the simulator did not start\n");
      for (pid_t started : {gSimPid, gServedSimPid})
        if (started > 0) qvtest::StopProcess(started);
      return 1;
    }
    *port = uint16_t(listening);
  }
  benchmark::RunSpecifiedBenchmarks();
  gResults.idleCpu = IdleServerCpuPercent(4, 10);
  MeasureStreaming(streamServer, 4, 3);
  qvtest::StopProcess(gSimPid);
  qvtest::StopProcess(gServedSimPid);

  const double one = gResults.perSecond[1];
  std::printf("\n%-56s %12s %12s %8s %8s\n", "measure", "server", "baseline", "ratio", "goal");
  std::printf("%-56s %10.1fus %10.1fus %8.2f %8s\n", "median round trip, via server vs direct", gResults.servedUs,
              gResults.directUs, gResults.directUs > 0 ? gResults.servedUs / gResults.directUs : 0, "<=3");
  if (gResults.usbNote.empty()) {
    std::printf("%-56s %10.1fus %10.1fus %8.2f %8s\n", "median round trip, via server vs direct, emulated USB",
                gResults.usbServedUs, gResults.usbDirectUs,
                gResults.usbDirectUs > 0 ? gResults.usbServedUs / gResults.usbDirectUs : 0, "<=3");
    std::printf("%-56s %10.1fus %10.1fus %8.2f %8s\n", "  fastest tenth, via server vs direct, emulated USB",
                gResults.usbServedP10Us, gResults.usbDirectP10Us,
                gResults.usbDirectP10Us > 0 ? gResults.usbServedP10Us / gResults.usbDirectP10Us : 0, "-");
  } else {
    std::printf("%-56s %12s %12s %8s %8s   (%s)\n", "median round trip, via server vs direct, emulated USB", "-",
                "-", "-", "<=3", gResults.usbNote.c_str());
  }
  const double floorUs = gResults.pingPongUs + gResults.directUs;
  std::printf("%-56s %10.1fus %10.1fus %8.2f %8s\n", "median round trip, via server vs floor", gResults.servedUs,
              floorUs, floorUs > 0 ? gResults.servedUs / floorUs : 0, "-");
  std::printf("%-56s %10.1fus %10.1fus %8.2f %8s\n", "  floor: ZeroMQ ping-pong + direct", floorUs,
              gResults.directUs, gResults.directUs > 0 ? floorUs / gResults.directUs : 0, "-");
  std::printf("%-56s %10.1fus %12s %8s %8s\n", "  ZeroMQ DEALER/ROUTER ping-pong, 2 procs", gResults.pingPongUs, "-",
              "-", "-");
  for (int n : {1, 2, 4})
    std::printf("%-56s %10.0f/s %10.0f/s %8.2f %8s\n",
                (std::string("requests, ") + std::to_string(n) + " client(s), aggregate").c_str(),
                gResults.perSecond[n], one, one > 0 ? gResults.perSecond[n] / one : 0, ">=0.9");
  std::printf("%-56s %11.3f%% %12s %8.2f %8s\n", "server CPU, 4 idle clients, 10 s", gResults.idleCpu, "0.5%",
              gResults.idleCpu >= 0 ? gResults.idleCpu / 0.5 : 0, "<1");
  const double sent4 = 4 * gResults.samplesSentPerSecond;
  std::printf("%-56s %10.0f/s %10.0f/s %8.3f %8s\n", "stream samples to 4 clients (sent x 4)",
              gResults.samplesDeliveredPerSecond, sent4, sent4 > 0 ? gResults.samplesDeliveredPerSecond / sent4 : 0,
              "1");
  std::printf("%-56s %12llu %12s %8s %8s\n", "stream samples lost or out of order",
              static_cast<unsigned long long>(gResults.samplesLost), "-", "-", "0");
  benchmark::Shutdown();
  return 0;
}
