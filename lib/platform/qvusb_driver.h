// The family's optional kernel driver: each attached module appears as a
// character device node named after its serial number, read and written with
// ordinary file calls.
//
// These functions work on a qvusbDevice (qvusb_device.h) in mode 0. Called
// on a device of the other mode they return aErrMode. Reads and writes may
// run on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

struct qvusbDevice;

// The node name of a serial text: "<node directory>/quorvanta.<serial>".
// Returns false when it does not fit in size.
bool qvusb_driver_node_path(const char* serialText, char* path, size_t size);

// True when the node of serialNumber ("%08X") exists, which means the driver
// is installed and has the module.
bool qvusb_is_kernel_driver_installed(uint32_t serialNumber);

// Opens the node of serial read-write.
//   aErrBusy   the driver reports the module busy
//   aErrIO     any other failure
//   aErrParam  null device or serial, serial too long
aErr qvusb_driver_open(qvusbDevice* device, const char* serial);

// Writes every byte (at most 1000 system writes). aErrMode when the node is
// not open, aErrIO when a write fails or bytes are left.
aErr qvusb_driver_write(qvusbDevice* device, const void* data, size_t length);

// Reads one byte, waiting up to aSTREAM_READ_WAIT_MS for it.
//   aErrNotReady  nothing arrived (the driver's "no data", EFAULT, included)
//   aErrIO        the read failed, or the node hung up (its module is gone)
//   aErrMode      the node is not open
aErr qvusb_driver_get(qvusbDevice* device, uint8_t* byte);

// Closes the node; closing a closed node is aErrNone; a failing close is
// aErrCancel (the descriptor is given up all the same).
aErr qvusb_driver_close(qvusbDevice* device);

// For tests only: the directory that holds the nodes instead of "/dev"
// (null restores "/dev"). Not thread-safe; set it before any USB stream is
// made.
void qvusb_driver_SetNodeDirectory(const char* directory);
