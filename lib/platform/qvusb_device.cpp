/*
 * Runs USB operations on a Quorvanta module and dispatches each call by mode to the driver or
 * libusb implementation; the libusb one is here. Open finds a device by vendor and serial, locates
 * the matching interface's bulk endpoints and claims the interface. Write sends bulk chunks and
 * get serves bytes from a buffer that one bulk read refills. A device goes from CREATED to OPENED
 * to READY, and close returns it to CLOSED. sTolerate counts consecutive I/O errors in the shared
 * errorCount: a few become aErrNotReady, and a longer run sets FAILED.
 */
#include "platform/qvusb_device.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_driver.h"

namespace {

// Consecutive aErrIO results 1 to 4 come back as aErrNotReady; the fifth sets QVUSB_FAILED and
// returns aErrIO.
constexpr int kToleratedIOErrors = 4;
constexpr int kNotFound = -4;

// Transient I/O errors are swallowed a few at a time; a run of them means
// the module is gone.
aErr sTolerate(qvusbDevice* d, aErr err) {
  // Any result other than aErrIO, success included, ends the run of I/O errors and resets the
  // count.
  if (err != aErrIO) {
    d->errorCount = 0;
    return err;
  }
  if (d->state == QVUSB_FAILED) return aErrIO;
  if (++d->errorCount <= kToleratedIOErrors) return aErrNotReady;
  d->state = QVUSB_FAILED;
  return aErrIO;
}

// Maps the state to the result that write and get return before any transfer. FAILED and every
// state not listed give aErrIO.
aErr sStateCheck(const qvusbDevice* d) {
  switch (d->state.load()) {
    case QVUSB_CLOSED: return aErrConnection;
    case QVUSB_CREATED:
    case QVUSB_OPENED: return aErrNotReady;
    case QVUSB_READY: return aErrNone;
    default: return aErrIO;
  }
}

}  // namespace

bool is_quorvanta_device(libusb_device* device) {
  libusb_device_descriptor d{};
  if (device == nullptr || libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS) return false;
  // The vendor must match and the product's foreign bit must be clear.
  return d.idVendor == QV_USB_VENDOR_ID && (d.idProduct & QV_USB_PRODUCT_FOREIGN_BIT) == 0;
}

// Scans configuration 0 for an alternate setting with the module's class, subclass and protocol,
// and records its interface number and in and out endpoints. It returns 0 only when such a setting
// has both directions, kNotFound when it does not, or the libusb code when reading a descriptor
// fails.
int find_usb_endpoints(qvusbDevice* device) {
  if (device == nullptr || device->handle == nullptr) return kNotFound;
  libusb_device* dev = libusb_get_device(device->handle);
  libusb_device_descriptor desc{};
  int rc = libusb_get_device_descriptor(dev, &desc);
  if (rc != LIBUSB_SUCCESS) return rc;
  libusb_config_descriptor* config = nullptr;
  rc = libusb_get_config_descriptor(dev, 0, &config);
  if (rc != LIBUSB_SUCCESS) return rc;

  bool haveIn = false, haveOut = false, haveInterface = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceClass != QV_USB_INTERFACE_CLASS || alt.bInterfaceSubClass != QV_USB_INTERFACE_SUBCLASS ||
          alt.bInterfaceProtocol != QV_USB_INTERFACE_PROTOCOL)
        continue;
      // The last match wins, with its own endpoints only.
      haveInterface = true;
      // Endpoints of an earlier matching setting do not carry over to this one.
      haveIn = haveOut = false;
      device->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
        int size = libusb_get_max_packet_size(dev, ep.bEndpointAddress);
        // When libusb cannot report the size, the descriptor's low 11 bits hold the packet size.
        if (size <= 0) size = ep.wMaxPacketSize & 0x7FF;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          device->inEndpoint = ep.bEndpointAddress;
          device->inMaxPacket = static_cast<uint16_t>(size);
          haveIn = true;
        } else {
          device->outEndpoint = ep.bEndpointAddress;
          device->outMaxPacket = static_cast<uint16_t>(size);
          haveOut = true;
        }
      }
    }
  }
  // Reached only after the config descriptor was obtained; the early returns above hold nothing to
  // free.
  libusb_free_config_descriptor(config);
  return haveInterface && haveIn && haveOut ? 0 : kNotFound;
}

qvusbDevice* qvusb_create_usb(int mode) {
  // The libusb mode needs the shared context; without it, no device is allocated.
  if (mode == QVUSB_MODE_LIBUSB && Quorvanta_libusb_context() == nullptr) return nullptr;
  auto* d = new (std::nothrow) qvusbDevice{};
  if (d == nullptr) return nullptr;
  d->mode = mode;
  d->state = QVUSB_CREATED;
  d->fd = -1;
  d->readTimeoutMs = QV_USB_READ_TIMEOUT_MS;
  return d;
}

aErr qvusb_open_quorvanta_device(qvusbDevice* device, const char* serial) {
  if (device == nullptr) return aErrParam;
  // Any mode other than the driver mode goes to libusb, whose open refuses it with aErrMode.
  return device->mode == QVUSB_MODE_DRIVER ? qvusb_driver_open(device, serial) : qvusb_libusb_open(device, serial);
}

aErr qvusb_write_to_device(qvusbDevice* device, const void* data, size_t length) {
  if (device == nullptr) return aErrParam;
  return device->mode == QVUSB_MODE_DRIVER ? qvusb_driver_write(device, data, length)
                                           : qvusb_libusb_write(device, data, length);
}

aErr qvusb_get_from_device(qvusbDevice* device, uint8_t* byte) {
  if (device == nullptr) return aErrParam;
  return device->mode == QVUSB_MODE_DRIVER ? qvusb_driver_get(device, byte) : qvusb_libusb_get(device, byte);
}

aErr qvusb_close_quorvanta_device(qvusbDevice* device) {
  if (device == nullptr) return aErrParam;
  return device->mode == QVUSB_MODE_DRIVER ? qvusb_driver_close(device) : qvusb_libusb_close(device);
}

// The caller's pointer is nulled first, and an open handle or file descriptor is closed for its
// mode before the record is freed.
aErr qvusb_destroy(qvusbDevice** device) {
  if (device == nullptr || *device == nullptr) return aErrParam;
  qvusbDevice* d = *device;
  *device = nullptr;
  if (d->mode == QVUSB_MODE_LIBUSB && d->handle != nullptr) qvusb_libusb_close(d);
  if (d->mode == QVUSB_MODE_DRIVER && d->fd >= 0) qvusb_driver_close(d);
  delete d;
  return aErrNone;
}

aErr qvusb_libusb_open(qvusbDevice* device, const char* serial) {
  if (device == nullptr || serial == nullptr) return aErrParam;
  if (device->mode != QVUSB_MODE_LIBUSB) return aErrMode;
  if (device->state == QVUSB_NONE) return aErrResource;
  libusb_context* ctx = Quorvanta_libusb_context();
  if (ctx == nullptr) return aErrResource;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) return aErrResource;

  aErr err = aErrNotFound;
  // Only the first device whose serial matches is tried; the break below ends the search whether
  // the open succeeds or fails.
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* dev = list[i];
    if (!is_quorvanta_device(dev)) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor desc{};
    // The buffer has one zeroed byte beyond the length passed to libusb, so strcmp always finds a
    // terminator.
    unsigned char text[QVUSB_SERIAL_MAX + 1] = {};
    const bool match = libusb_get_device_descriptor(dev, &desc) == LIBUSB_SUCCESS && desc.iSerialNumber != 0 &&
                       libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, QVUSB_SERIAL_MAX) > 0 &&
                       strcmp(reinterpret_cast<char*>(text), serial) == 0;
    if (!match) {
      libusb_close(h);
      continue;
    }

    snprintf(device->serial, sizeof device->serial, "%s", serial);
    device->handle = h;
    // The handle must be in place before find_usb_endpoints, which reads the device through it.
    device->state = QVUSB_OPENED;
    if (find_usb_endpoints(device) != 0) {
      err = aErrConfiguration;
    } else {
      // Claiming fails with BUSY when another process holds the interface; a device unplugged
      // meanwhile is reported as busy too.
      const int rc = libusb_claim_interface(h, device->interfaceNumber);
      if (rc == LIBUSB_SUCCESS) {
        device->state = QVUSB_READY;
        device->readAvailable = 0;
        device->readNext = 0;
        device->errorCount = 0;
        err = aErrNone;
      } else if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE) {
        err = aErrBusy;
      } else if (rc == LIBUSB_ERROR_ACCESS) {
        err = aErrPermission;
      } else {
        err = aErrUnknown;
      }
    }
    // Any failure after the match closes the handle and leaves the device CLOSED, so get and write
    // then return aErrConnection.
    if (err != aErrNone) {
      device->state = QVUSB_CLOSED;
      libusb_close(h);
      device->handle = nullptr;
    }
    break;
  }
  // Unreferencing the listed devices leaves the device behind an open handle in use.
  libusb_free_device_list(list, 1);
  return err;
}

aErr qvusb_libusb_write(qvusbDevice* device, const void* data, size_t length) {
  if (device == nullptr || (data == nullptr && length > 0)) return aErrParam;
  if (device->mode != QVUSB_MODE_LIBUSB) return aErrMode;
  aErr err = sStateCheck(device);
  // A closed device gives aErrConnection and resets the error count; a failed one keeps returning
  // aErrIO.
  if (err != aErrNone) return sTolerate(device, err);

  // libusb_bulk_transfer takes a non-const buffer; the out direction only reads from it.
  auto* bytes = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
  size_t sent = 0;
  int failures = 0;
  while (sent < length && failures < QV_USB_MAX_WRITE_FAILURES) {
    size_t chunk = length - sent;
    // Chunks are at most one packet: 150 bytes with a 64-byte packet go as 64, 64 and 22.
    if (device->outMaxPacket > 0 && chunk > device->outMaxPacket) chunk = device->outMaxPacket;
    // A chunk of exactly QV_USB_AVOID_TRANSFER bytes is cut by one, and that byte goes out with
    // the next chunk.
    if (chunk == QV_USB_AVOID_TRANSFER) --chunk;
    int transferred = 0;
    const int rc = libusb_bulk_transfer(device->handle, device->outEndpoint, bytes + sent, static_cast<int>(chunk),
                                        &transferred, QV_USB_WRITE_TIMEOUT_MS);
    if (transferred > 0) sent += static_cast<size_t>(transferred);
    if (rc == LIBUSB_SUCCESS && transferred > 0) continue;
    // A transfer that moved nothing counts as failed too, so the loop always ends.
    ++failures;
    // A stalled endpoint is cleared and the loop retries; if clearing fails, the write stops with
    // aErrIO.
    if (rc == LIBUSB_ERROR_PIPE && libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS) {
      err = aErrIO;
      break;
    }
  }
  // Failures are never reset, so after QV_USB_MAX_WRITE_FAILURES failed transfers in total, the
  // unsent bytes give aErrWrite.
  if (err == aErrNone && sent < length) err = aErrWrite;
  return sTolerate(device, err);
}

aErr qvusb_libusb_get(qvusbDevice* device, uint8_t* byte) {
  if (device == nullptr || byte == nullptr) return aErrParam;
  if (device->mode != QVUSB_MODE_LIBUSB) return aErrMode;
  aErr err = aErrNone;
  // The device is read only when the buffer is empty: 10 bytes read at once serve the next 10
  // calls without a transfer.
  if (device->readAvailable == 0) {
    err = sStateCheck(device);
    if (err == aErrNone) {
      int transferred = 0;
      const int rc = libusb_bulk_transfer(device->handle, device->inEndpoint, device->readBuffer,
                                          QV_USB_READ_BUFFER, &transferred, device->readTimeoutMs.load());
      // A timeout that still moved bytes counts as a read; one that moved none means no data yet.
      if (rc == LIBUSB_SUCCESS || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
        err = transferred > 0 ? aErrNone : aErrNotReady;
      } else if (rc == LIBUSB_ERROR_PIPE) {
        // A cleared stall is retried on the next call as no data; a stall that cannot be cleared
        // counts as an I/O error.
        err = libusb_clear_halt(device->handle, device->inEndpoint) == LIBUSB_SUCCESS ? aErrNotReady : aErrIO;
      } else if (rc == LIBUSB_ERROR_TIMEOUT) {
        err = aErrNotReady;
      } else {
        err = aErrIO;
      }
      if (err == aErrNone) {
        device->readNext = 0;
        device->readAvailable = static_cast<size_t>(transferred);
      }
    }
  }
  if (err == aErrNone && device->readAvailable > 0) {
    *byte = device->readBuffer[device->readNext++];
    --device->readAvailable;
  }
  return sTolerate(device, err);
}

aErr qvusb_libusb_close(qvusbDevice* device) {
  if (device == nullptr) return aErrParam;
  // A null handle means the device is not open, so a second close returns aErrMode.
  if (device->mode != QVUSB_MODE_LIBUSB || device->handle == nullptr) return aErrMode;
  // The interface is released before the handle closes, because release needs the open handle.
  libusb_release_interface(device->handle, device->interfaceNumber);
  libusb_close(device->handle);
  device->handle = nullptr;
  device->state = QVUSB_CLOSED;
  device->interfaceNumber = device->outEndpoint = device->inEndpoint = 0;
  // Dropping the buffered count keeps bytes from before the close from being served; open resets
  // readNext.
  device->readAvailable = 0;
  return aErrNone;
}
