// Serial-port stream: a byte stream over a terminal device in raw mode.
//
// The stream owns the open device for its whole life and leaves the device's
// terminal settings as it found them when it is destroyed. Reads and writes
// may run on two threads at once; two readers or two writers must be
// serialised by the owner.
//
// Read (getProc), one byte:
//   aErrNone      a byte was read
//   aErrNotReady  no byte arrived within aSTREAM_READ_WAIT_MS, or the
//                 owner's wake-up descriptor is readable (see aStream.h)
//   aErrIO        the device failed or hung up (for a pseudo-terminal: its
//                 other side was closed), reported as soon as it happens;
//                 a read after a hang-up waits the interval first, so a
//                 caller that retries does not spin
//   aErrParam     invalid reference
// Write (putProc, writeProc): the whole block goes out in one system write
// (else aErrIO), then the call waits until the device has transmitted it.
// aErrParam for an invalid reference.
#pragma once

#include <termios.h>

#include <cstdint>

#include "link/aStream.h"

#define aSERIAL_CHECK 0xBEEF
#define aSERIAL_MAXPATH 4096

// Rate in bits per second of a baud index (0..7: 2400 to 230400), or 0 for
// any other index, which selects the terminal's hang-up rate.
uint32_t aSerial_BaudRate(int baudIndex);

// The raw terminal settings the stream applies: no input, output or local
// processing, receiver on, modem lines ignored, breaks ignored, even parity
// (with parity errors ignored) when parity is set, 8 or 7 data bits, one or
// two stop bits, the index's speed both ways, and reads that return at once.
// Arguments as for aStream_CreateSerial; the caller has checked them.
termios aSerial_RawSettings(int baudIndex, bool parity, int dataBits, int stopBits);

// Opens device with the given settings. dataBits 0 means 8 data bits and 1
// means 7; stopBits 0 means one stop bit and 1 two; parity selects even
// parity.
//   aErrResource    null device or out, device path over aSERIAL_MAXPATH
//                   characters, dataBits or stopBits outside 0..1, no memory
//                   (the device is not touched)
//   aErrNotFound    no such device
//   aErrPermission  the device may not be opened
//   aErrIO          any other open or terminal-settings failure
// *out is null on every failure; nothing is left open.
aErr aStream_CreateSerial(const char* device, int baudIndex, bool parity, int dataBits, int stopBits,
                          aStream** out);
