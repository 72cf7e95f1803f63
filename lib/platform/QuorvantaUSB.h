// The process-wide libusb context shared by the USB stream and USB discovery.
//
// The context is made on first use and lives until Quorvanta_libusb_exit.
// Creating and ending it happen under one lock, so any thread may call these.
// When libusb cannot be initialised there is no context: the functions return
// null and every USB-library operation that needs it fails; a later call
// tries again.
//
// Never pass a null context on to libusb: it would silently use (or crash on)
// libusb's own default context instead of this one.
#pragma once

#include <libusb-1.0/libusb.h>

// The shared context, made now if there is none yet; null when libusb cannot
// be initialised.
libusb_context* Quorvanta_libusb_context(void);

// Same as Quorvanta_libusb_context.
libusb_context* Quorvanta_libusb_init(void);

// Ends the shared context; the next use makes a new one. Every device handle
// opened on the old context must have been closed.
void Quorvanta_libusb_exit(void);
