// USB access to one module by its serial number.
//
// Two paths, chosen per module when the stream is made: the family's kernel
// driver node when it exists (qvusb_driver.h, mode 0), else libusb on the
// shared context (QuorvantaUSB.h, mode 1).
//
// Threads: a qvusbDevice has no lock. One thread may read while another
// writes (the link engine's input and output threads); reads and writes
// touch disjoint fields except `state` and `errorCount`, which are atomic.
// Open, close and destroy must not overlap any other call.
//
// Error tolerance on the libusb path: an aErrIO result of a read or write is
// counted; the first four in a row are reported as aErrNotReady (nothing read
// or written, try again), the fifth marks the device failed and is reported,
// and from then on every read and write reports aErrIO. Any other result
// resets the count.
#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/aError.h"
#include "platform/qvusb_wire.h"

enum qvusbState : int32_t {
  QVUSB_NONE = 0,
  QVUSB_CREATED = 1,
  QVUSB_CLOSED = 2,
  QVUSB_OPENED = 3,  // handle open, interface not yet claimed
  QVUSB_READY = 4,
  QVUSB_FAILED = 5,
};

enum qvusbMode : int32_t {
  QVUSB_MODE_DRIVER = 0,
  QVUSB_MODE_LIBUSB = 1,
};

#define QVUSB_SERIAL_MAX 256
#define aVALIDUSBS_TAG 0xDEAD

struct qvusbDevice {
  int32_t mode;
  char serial[QVUSB_SERIAL_MAX + 1];
  libusb_device_handle* handle;
  std::atomic<int32_t> state;
  uint8_t interfaceNumber, outEndpoint, inEndpoint;
  uint8_t readBuffer[QV_USB_READ_BUFFER];
  size_t readNext, readAvailable;
  uint16_t inMaxPacket, outMaxPacket;
  int fd;  // node descriptor on the driver path, -1 when closed
  std::atomic<int32_t> errorCount;
  // How long one bulk read waits on the libusb path: QV_USB_READ_TIMEOUT_MS,
  // or shorter for an owner that must be able to stop its reader soon.
  std::atomic<uint32_t> readTimeoutMs;
};

// True when the device carries the family's vendor identifier and a product
// identifier below 0x8000; false when its descriptor cannot be read.
bool is_quorvanta_device(libusb_device* device);

// Finds the vendor interface (class 0xFF, subclass 0x88, protocol 0x10; the
// last match among all interfaces and alternate settings of the first
// configuration) and its bulk or interrupt endpoints, recording their numbers
// and maximum packet sizes in device. Returns 0 when the interface and both
// endpoints were found, the libusb error when a descriptor cannot be read,
// -4 otherwise.
int find_usb_endpoints(qvusbDevice* device);

// A new device record in state 1, or null (no memory; mode 1 without a libusb
// context). Free it with qvusb_destroy.
qvusbDevice* qvusb_create_usb(int mode);

// Dispatch to the device's path. aErrParam for a null device.
aErr qvusb_open_quorvanta_device(qvusbDevice* device, const char* serial);
aErr qvusb_write_to_device(qvusbDevice* device, const void* data, size_t length);
aErr qvusb_get_from_device(qvusbDevice* device, uint8_t* byte);
aErr qvusb_close_quorvanta_device(qvusbDevice* device);

// Closes whatever is still open, frees the record and nulls *device.
// aErrParam for a null device.
aErr qvusb_destroy(qvusbDevice** device);

// libusb path (mode 1).
//
// Open: finds the family device whose serial-number string equals serial
// exactly, opens it, finds its interface and claims it.
//   aErrNotFound       no such device
//   aErrConfiguration  it has no usable interface or endpoints
//   aErrBusy           the interface is claimed elsewhere, or the device left
//   aErrPermission     the device may not be used
//   aErrUnknown        any other claim failure
//   aErrResource       no libusb context, no device list, or state 0
aErr qvusb_libusb_open(qvusbDevice* device, const char* serial);

// Write: sends in chunks of the out endpoint's packet size (never a chunk of
// exactly 512 bytes), 50 ms per transfer, clearing a stalled endpoint, giving
// up after 10 failed transfers.
//   aErrConnection  closed; aErrNotReady  not ready yet (or a tolerated I/O
//   error); aErrWrite  bytes left unsent; aErrIO  clearing a stall failed, or
//   the device failed
aErr qvusb_libusb_write(qvusbDevice* device, const void* data, size_t length);

// Read of one byte: bytes come from one bulk read of up to 1024 bytes that
// waits at most readTimeoutMs (1000 ms unless the owner set it shorter), and
// are handed out one per call.
//   aErrNotReady  nothing arrived (time-out, stall, empty transfer, or a
//                 tolerated I/O error)
//   aErrIO        the transfer failed, or the device failed
//   aErrConnection  closed
aErr qvusb_libusb_get(qvusbDevice* device, uint8_t* byte);

// Releases the interface and closes the handle; aErrMode when none is open.
aErr qvusb_libusb_close(qvusbDevice* device);
