// The link over emulated USB (usbemu on umockdev, libusb path) against a
// plain libusb bulk ping-pong through the same emulation in the same run:
// the median round trip of a model query, and a firmware block of 256 KiB
// sent to a simulated loader in packet mode and in UEI-bytes mode with
// pooled packets (the firmware phase of an update), against a plain libusb
// client that sends the very same bytes (the library's own request
// builders) to a second simulated loader and reads each reply whole.
//
// The simulated modules run in this process (modsim's core) behind the
// emulation's devices. The program re-runs itself under umockdev-wrapper
// and prints nothing but a note when the wrapper is not installed. Under the
// emulation libusb polls while a transfer is pending, so both sides keep a
// core busy: processor figures mean nothing here, only times.
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/birdtool/birdwriter.h"
#include "flows/UpdateFlow.h"
#include "bench_common.h"
#include "link/aLink.h"
#include "link/aUEI.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/UpgradeEntity.h"
#include "objects/Module.h"
#include "platform/QuorvantaUSB.h"
#include "store/BirdFile.h"
#include "upgrade/UpdaterEntity.h"
#include "upgrade/UpgradeProtocol.h"
#include "sim/usbemu/usbemu.h"
#include "wire_exchanges.h"

namespace {

using benchcommon::Median;
using benchcommon::ModelQueryRoundTrips;
using benchcommon::Quiet;

using Clock = std::chrono::steady_clock;
using Lumivard::Quorvanta::Module;
using Lumivard::Quorvanta::UpdaterEntity;

constexpr uint8_t kAddress = 2;
constexpr uint8_t kModel = 18;
constexpr uint32_t kLinkSerial = 0x40F5849A;  // the link's module
constexpr uint32_t kPlainSerial = 0x40F5849B; // the plain client's module
constexpr uint16_t kProduct = 0x0012;
constexpr size_t kBlockSize = 512;
constexpr size_t kImageBytes = 256 * 1024;
const uint8_t kQuery[3] = {0x03, 0x48, 0x20};  // model query

// ---- a simulated loader behind an emulated device -----------------------------

struct Loader {
  qvsim::SimModule sim;
  qvsim::UpgradeEntity upgrade;
  Loader(uint32_t serial)
      : sim(Config(serial)), upgrade(sim, [] {
          qvsim::UpgradeConfig c;
          c.recovery_loader = true;
          c.block_size = kBlockSize;
          return c;
        }()) {}
  static qvsim::ModuleConfig Config(uint32_t serial) {
    qvsim::ModuleConfig c;
    c.address = kAddress;
    c.serial = serial;
    c.model = kModel;
    c.clock = qvsim::steady_ms;
    return c;
  }
  void plug(usbemu::Testbed& bed, uint32_t serial) {
    usbemu::ModuleSpec spec;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    spec.serial = text;
    spec.product = kProduct;
    auto& m = bed.add(spec);
    m.setHandler([this](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim.receive(data, n); });
    m.setSource([this](uint8_t* out, size_t max) { return sim.transmit(out, max); });
  }
};

// ---- plain libusb -----------------------------------------------------------------

// The device with this serial number opened and claimed on a context of its
// own, bulk out 0x01 and in 0x81 as the emulation presents them.
class PlainUsb {
 public:
  explicit PlainUsb(uint32_t serial) {
    if (libusb_init(&ctx_) != 0) return;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    char want[16];
    std::snprintf(want, sizeof want, "%08X", serial);
    for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
      libusb_device_handle* h = nullptr;
      if (libusb_open(list[i], &h) != 0) continue;
      libusb_device_descriptor d{};
      unsigned char text[64] = {};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.iSerialNumber != 0 &&
          libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
          std::strcmp(reinterpret_cast<char*>(text), want) == 0 && libusb_claim_interface(h, 0) == 0)
        handle_ = h;
      else
        libusb_close(h);
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
  }
  ~PlainUsb() {
    if (handle_ != nullptr) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (ctx_ != nullptr) libusb_exit(ctx_);
  }
  bool ok() const { return handle_ != nullptr; }
  bool send(const uint8_t* data, size_t n) {
    int done = 0;
    return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(data), int(n), &done, 1000) == 0 &&
           size_t(done) == n;
  }
  // The next whole packet's data bytes, however the in transfers cut them.
  bool next(std::vector<uint8_t>& data) {
    return packets_.next(data, [this](uint8_t* into, size_t room) -> long {
      int got = 0;
      const int rc = libusb_bulk_transfer(handle_, 0x81, into, int(room), &got, 1000);
      return rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && got > 0) ? got : -1;
    });
  }

 private:
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  benchcommon::PacketSplitter packets_;
};

// ---- the firmware block's exchanges -------------------------------------------------


// ---- state shared by the cases ------------------------------------------------------

struct Results {
  double plainRoundTripUs = 0, linkRoundTripUs = 0;
  struct Transfer {
    const char* name;
    size_t trips = 0;
    double linkSeconds = 0, plainSeconds = 0;
    bool ok = false;
  };
  std::vector<Transfer> transfers;
} gResults;

std::string gBird;

void BM_PlainUsbRoundTrip(benchmark::State& state) {
  PlainUsb usb(kPlainSerial);
  if (!usb.ok()) {
    state.SkipWithError("cannot open the emulated device");
    return;
  }
  uint8_t request[5] = {kAddress, 3};
  std::memcpy(request + 2, kQuery, 3);
  std::vector<double> samples;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!usb.send(request, sizeof request) || !usb.next(reply)) {
      state.SkipWithError("no reply");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  gResults.plainRoundTripUs = Median(samples);
  state.counters["median_us"] = gResults.plainRoundTripUs;
}

void BM_LinkUsbRoundTrip(benchmark::State& state) {
  const uint32_t id = aLink_CreateUSB(kLinkSerial);
  if (id == 0) {
    state.SkipWithError("no USB link");
    return;
  }
  gResults.linkRoundTripUs = ModelQueryRoundTrips(state, id, kAddress);
}

// The firmware block through the link, as the update's firmware phase sends
// it; then the same bytes from the plain client to the second loader.
void BM_UsbTransfer(benchmark::State& state, const char* name, bool uei) {
  Results::Transfer row{name};
  BirdFile file = std::move(*BirdFile::Open(gBird));
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  if (blocks.size() != 1) {
    state.SkipWithError("no single firmware block");
    return;
  }
  const BirdBlock& block = blocks[0];
  for (auto _ : state) {
    Quiet display("usb_bench");
    Module target(0, 0);
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = USB;
    spec.serial_num = kLinkSerial;
    spec.t.usb_id = kLinkSerial;
    if (_disableNimbex(target, display) != aErrNone || target.connectFromSpec(spec) != aErrNone) {
      state.SkipWithError("no USB link");
      return;
    }
    UpdaterEntity entity;
    entity.init(&target, 0, true, false);
    if (uei && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    if (uei != entity.usesUEIData()) {
      state.SkipWithError("mode not taken");
      return;
    }
    const auto t0 = Clock::now();
    uint16_t blockSize = 0;
    aErr err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err == aErrNone) err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
    row.linkSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    row.ok = err == aErrNone;
  }
  const std::vector<benchwire::Exchange> wire = benchwire::FirmwareBlock(block, uei, kAddress, kBlockSize);
  row.trips = wire.size();
  {
    PlainUsb usb(kPlainSerial);
    size_t done = 0;
    std::vector<uint8_t> reply;
    const auto t0 = Clock::now();
    for (const benchwire::Exchange& x : wire) {
      if (!usb.ok() || !usb.send(x.request.data(), x.request.size()) || !usb.next(reply) ||
          reply.size() < x.reply_starts.size() ||
          !std::equal(x.reply_starts.begin(), x.reply_starts.end(), reply.begin()))
        break;
      ++done;
    }
    row.plainSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (done != wire.size()) row.ok = false;
  }
  if (!row.ok) state.SkipWithError("the transfer failed");
  state.counters["us_per_trip"] = 1e6 * row.linkSeconds / double(row.trips);
  state.counters["plain_us"] = 1e6 * row.plainSeconds / double(row.trips);
  gResults.transfers.push_back(row);
}

BENCHMARK(BM_PlainUsbRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_LinkUsbRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_UsbTransfer, packet_256k, "packet mode, 256 KiB", false)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_UsbTransfer, uei_pooled_256k, "UEI bytes pooled, 256 KiB", true)->Iterations(1)->UseRealTime();

std::string MakeBird(const std::string& dir) {
  birdwriter::Bytes image(kImageBytes);
  uint32_t x = 11;
  for (auto& v : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x);
  }
  birdwriter::Info info;
  info.build = 700;
  info.version = "2.15.3";
  info.serial = kLinkSerial;
  info.model = "QVServo8";
  const std::string path = dir + "/fw.bird";
  birdwriter::WriteFile(path, birdwriter::Pack({birdwriter::InfoBlock(info),
                                                birdwriter::LoaderBlock(0x10000000, birdwriter::Bytes(4096, 0x5A)),
                                                birdwriter::FirmwareBlock(0, image)}));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (!usbemu::Active()) {
    const std::string wrapper = usbemu::WrapperPath();
    if (wrapper.empty()) {
      std::printf("usb_bench: umockdev-wrapper is not installed; nothing measured\n");
      return 0;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::vector<char*> args{const_cast<char*>(wrapper.c_str()), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(wrapper.c_str(), args.data());
    std::perror("usb_bench: umockdev-wrapper");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/qv_usb_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  gBird = MakeBird(dir);
  {
    Loader linkSide(kLinkSerial), plainSide(kPlainSerial);
    usbemu::Testbed bed;
    linkSide.plug(bed, kLinkSerial);
    plainSide.plug(bed, kPlainSerial);
    benchmark::RunSpecifiedBenchmarks();
    Quorvanta_libusb_exit();
  }
  std::filesystem::remove_all(dir);

  const double rt = gResults.plainRoundTripUs > 0 ? gResults.linkRoundTripUs / gResults.plainRoundTripUs : 0;
  std::printf("\n%-34s %11s %11s %7s %7s\n", "emulated USB (libusb)", "link", "plain", "ratio", "goal");
  std::printf("%-34s %9.1fus %9.1fus %7.2f %7s\n", "median round trip (model query)", gResults.linkRoundTripUs,
              gResults.plainRoundTripUs, rt, "<=1.2");
  for (const auto& t : gResults.transfers) {
    const double link = 1e6 * t.linkSeconds / double(t.trips), plain = 1e6 * t.plainSeconds / double(t.trips);
    std::printf("%-34s %9.1fus %9.1fus %7.2f %7s   (%zu round trips%s)\n", t.name, link, plain,
                plain > 0 ? link / plain : 0, "<=1.2", t.trips, t.ok ? "" : ", FAILED");
  }
  std::printf(
      "\nround trip: a model query and its reply; plain: the same bytes by a plain libusb client (bulk out,\n"
      "  bulk in until the reply is whole) to a second simulated module behind the same emulation\n"
      "transfers: per round trip of a 256 KiB firmware block's prepare, pieces or UEI byte blocks, sums and\n"
      "  writes to a simulated loader; plain: the tool's very bytes (same request builders, one bulk out per\n"
      "  request, a UEI byte block pooled into one) from the plain client to the second loader\n");
  benchmark::Shutdown();
  return 0;
}
