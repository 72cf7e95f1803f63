// Test double of the hidapi functions the i.MX HID transport uses
// (hid_init, hid_exit, hid_open, hid_write, hid_read_timeout, hid_close),
// backed by the i.MX boot ROM model instead of a USB device.
//
// Linked into a test program (object library hidapi_double_obj) its
// definitions take the place of the real library's. Built as a shared
// library (libhidapi_double.so) it can be preloaded into the Updater binary;
// events ("write ...", "jump ...") are then appended to the file named by
// QV_HIDAPI_DOUBLE_EVENTS. Not thread-safe: one thread uses hidapi at a time,
// as in the loader.
#pragma once

#include <cstdint>

#include "sim/imxsdp/SdpRom.h"

namespace hiddouble {

// Replaces the simulated device (fresh ROM with `config`), present and
// answering to vendor 0x1FC9, product 0x0130.
void Reset(const imxsim::Config& config = {});
imxsim::SdpRom& Rom();
// Whether hid_open finds the device.
void SetPresent(bool present);
// Counters for leak checks.
int InitCount();   // hid_init minus hid_exit calls
int OpenHandles(); // hid_open minus hid_close calls
// Reports rejected by the device (wrong ID or size).
int RejectedWrites();

}  // namespace hiddouble
