/*
 * Keeps one libusb context, made on first request, behind a mutex. Exit frees it and clears the
 * pointer, so the next request makes a fresh one.
 */
#include "platform/QuorvantaUSB.h"

#include <mutex>

namespace {

std::mutex _libusbContextLock;
libusb_context* _libusbContext = nullptr;

}  // namespace

libusb_context* Quorvanta_libusb_context(void) {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext == nullptr) {
    libusb_context* made = nullptr;
    // On failure the pointer stays null, so the next call tries libusb_init again.
    if (libusb_init(&made) == LIBUSB_SUCCESS) _libusbContext = made;
  }
  return _libusbContext;
}

libusb_context* Quorvanta_libusb_init(void) { return Quorvanta_libusb_context(); }

void Quorvanta_libusb_exit(void) {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext != nullptr) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}
