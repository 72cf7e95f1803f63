/*
 * Stands in for the hidapi C functions with an in-process model of a ROM. One lazily created State
 * holds the model, the HID layer built over it, and counters that tests read back. hid_open hands
 * out heap handles tagged with a magic value, which every other call checks before use. Each write
 * the HID layer accepts appends the ROM's events to the file named by QV_HIDAPI_DOUBLE_EVENTS, and
 * Reset swaps in a model built from a config.
 */
#include "sim/hidapi_double/HidapiDouble.h"

#include <hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The handle type hidapi leaves opaque is defined here as just the tag the calls check.
struct hid_device_ {
  uint32_t magic;
};

namespace hiddouble {

constexpr uint32_t kMagic = 0x48494444;

namespace {

struct State {
  std::unique_ptr<imxsim::SdpRom> rom;
  std::unique_ptr<imxsim::HidSdp> hid;
  bool present = true;
  int inits = 0;
  int handles = 0;
  int rejected = 0;
  uint16_t vendor = 0x1FC9;
  uint16_t product = 0x0130;
};

// The ROM is created before the HID layer because the HID layer is constructed with a reference to
// it.
State& S() {
  static State s;
  if (!s.rom) {
    s.rom = std::make_unique<imxsim::SdpRom>();
    s.hid = std::make_unique<imxsim::HidSdp>(*s.rom);
  }
  return s;
}

void Publish() {
  const char* path = std::getenv("QV_HIDAPI_DOUBLE_EVENTS");
  auto events = S().rom->TakeEvents();
  // Events are written one per line; with no variable set, or a file that cannot be opened, they
  // are dropped.
  if (path == nullptr || events.empty()) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  for (const auto& e : events) std::fprintf(f, "%s\n", e.c_str());
  std::fclose(f);
}

}  // namespace

void Reset(const imxsim::Config& config) {
  State& s = S();
  // The HID layer is destroyed first because it refers to the old ROM, which the next assignment
  // destroys.
  s.hid.reset();
  s.rom = std::make_unique<imxsim::SdpRom>(config);
  s.hid = std::make_unique<imxsim::HidSdp>(*s.rom);
  s.present = true;
  // inits and handles are not reset, so those counts carry across Reset.
  s.rejected = 0;
}

imxsim::SdpRom& Rom() { return *S().rom; }
void SetPresent(bool present) { S().present = present; }
int InitCount() { return S().inits; }
int OpenHandles() { return S().handles; }
int RejectedWrites() { return S().rejected; }

}  // namespace hiddouble

using hiddouble::S;
using hiddouble::kMagic;

extern "C" {

int hid_init(void) {
  ++S().inits;
  return 0;
}

int hid_exit(void) {
  --S().inits;
  return 0;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* /*serial_number*/) {
  auto& s = S();
  // No handle is given while the device is marked absent or for ids other than the stored pair,
  // 0x1FC9 and 0x0130 by default.
  if (!s.present || vendor_id != s.vendor || product_id != s.product) return nullptr;
  ++s.handles;
  return new hid_device{kMagic};
}

void hid_close(hid_device* dev) {
  if (dev == nullptr || dev->magic != kMagic) return;
  dev->magic = 0;
  --S().handles;
  delete dev;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr || dev->magic != kMagic || data == nullptr) return -1;
  if (!S().hid->Write(data, length)) {
    ++S().rejected;
    return -1;
  }
  hiddouble::Publish();
  return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int /*milliseconds*/) {
  if (dev == nullptr || dev->magic != kMagic || data == nullptr) return -1;
  // The model answers as soon as it is written to, so nothing more would
  // arrive by waiting.
  auto report = S().hid->Read();
  // 0 reports that no data arrived, as a timeout would in hidapi.
  if (!report) return 0;
  // A report longer than the caller's buffer is cut to length.
  const size_t n = std::min(length, report->size());
  std::memcpy(data, report->data(), n);
  return static_cast<int>(n);
}

}  // extern "C"
