// The byte stream of a module on USB: reads and writes go to the module
// through the family's kernel driver node when it is installed, else through
// libusb (platform/qvusb_device.h has both paths, their threads and their
// error tolerance). With a wake-up descriptor (aStream_WatchWake) each bulk
// read waits at most aSTREAM_READ_WAIT_MS, and a read that begins while the
// descriptor is readable reports aErrNotReady at once.
#pragma once

#include <cstdint>

#include "link/aStream.h"

// Opens the module with this serial number (the driver node when present,
// else libusb) and wraps it as a stream; *out is set to null first.
//   aErrParam   null out or zero serial number
//   aErrMemory  no memory for the stream
//   aErrResource  the device record cannot be made
//   the open's error otherwise (nothing is left open)
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out);
