#include "link/aStreamUSB.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "platform/qvusb_device.h"
#include "platform/qvusb_driver.h"

namespace {

struct UsbRef {
  uint32_t serialNumber = 0;
  qvusbDevice* device = nullptr;
  std::atomic<int> wakeFd{-1};  // the owner's wake-up descriptor, -1 when none
  // How long a bulk read waits unless the reader bounds it (sUsbGetWithin).
  std::atomic<uint32_t> readWaitMs{QV_USB_READ_TIMEOUT_MS};
  uint16_t check = aVALIDUSBS_TAG;
};

bool sValid(const UsbRef* r) { return r != nullptr && r->check == aVALIDUSBS_TAG; }

aErr sUsbGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
  auto* r = static_cast<UsbRef*>(reference);
  if (!sValid(r)) return aErrParam;
  pollfd wake{r->wakeFd.load(), POLLIN, 0};
  if (wake.fd >= 0 && poll(&wake, 1, 0) > 0) return aErrNotReady;
  // One reader at a time (the stream's rule), so the bound can ride on the
  // device record for this read. A bulk read of 0 ms would wait forever.
  r->device->readTimeoutMs = std::clamp<uint32_t>(waitMs, 1, r->readWaitMs);
  const aErr err = qvusb_get_from_device(r->device, byte);
  r->device->readTimeoutMs = r->readWaitMs.load();
  return err;
}

aErr sUsbGet(uint8_t* byte, void* reference) {
  auto* r = static_cast<UsbRef*>(reference);
  if (!sValid(r)) return aErrParam;
  pollfd wake{r->wakeFd.load(), POLLIN, 0};
  if (wake.fd >= 0 && poll(&wake, 1, 0) > 0) return aErrNotReady;
  return qvusb_get_from_device(r->device, byte);
}

// A bulk read cannot watch a descriptor: with an owner that wants to stop
// its reader soon, each read waits only aSTREAM_READ_WAIT_MS, and a read
// that begins after the wake-up returns at once.
aErr sUsbWake(int wakeFd, void* reference) {
  auto* r = static_cast<UsbRef*>(reference);
  if (!sValid(r)) return aErrParam;
  r->wakeFd = wakeFd;
  r->readWaitMs = wakeFd >= 0 ? aSTREAM_READ_WAIT_MS : QV_USB_READ_TIMEOUT_MS;
  r->device->readTimeoutMs = r->readWaitMs.load();
  return aErrNone;
}

aErr sUsbWrite(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<UsbRef*>(reference);
  if (!sValid(r)) return aErrParam;
  return qvusb_write_to_device(r->device, data, length);
}

aErr sUsbPut(const uint8_t* byte, void* reference) { return sUsbWrite(byte, 1, reference); }

aErr sUsbDelete(void* reference) {
  auto* r = static_cast<UsbRef*>(reference);
  if (!sValid(r)) return aErrParam;
  // A failed close is reported, but the record goes all the same: the
  // stream that owned it is gone.
  const aErr err = qvusb_close_quorvanta_device(r->device);
  qvusb_destroy(&r->device);
  r->check = 0;
  delete r;
  return err;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out) {
  if (out != nullptr) *out = nullptr;
  const bool driver = qvusb_is_kernel_driver_installed(serialNumber);
  if (out == nullptr || serialNumber == 0) return aErrParam;
  auto* r = new (std::nothrow) UsbRef;
  if (r == nullptr) return aErrMemory;
  r->serialNumber = serialNumber;
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  r->device = qvusb_create_usb(driver ? QVUSB_MODE_DRIVER : QVUSB_MODE_LIBUSB);
  if (r->device == nullptr) {
    delete r;
    return aErrResource;
  }
  const aErr err = qvusb_open_quorvanta_device(r->device, serial);
  if (err != aErrNone) {
    qvusb_destroy(&r->device);
    delete r;
    return err;
  }
  aStream* s = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, r);
  if (s == nullptr) {
    sUsbDelete(r);
    return aErrMemory;
  }
  aStream_SetWakeProc(s, sUsbWake);
  // The driver's node waits its own fixed interval: only libusb reads can
  // be bounded.
  if (!driver) aStream_SetGetWithinProc(s, sUsbGetWithin);
  *out = s;
  return aErrNone;
}
