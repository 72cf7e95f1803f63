// What a module of the family looks like on the USB bus.
//
// Shared by the USB stream, USB discovery and the USB emulation used by the
// tests, so that all three agree on one identity.
#pragma once

#include <cstdint>

// The family's USB vendor identifier: 0x5156, the letters "QV" in ASCII.
// Chosen for the family; every module reports it in its device descriptor.
constexpr uint16_t QV_USB_VENDOR_ID = 0x5156;

// Product identifiers of family modules have bit 15 clear; the low byte is
// the module's model code.
constexpr uint16_t QV_USB_PRODUCT_FOREIGN_BIT = 0x8000;

// The vendor interface that carries the packet link: one bulk (or interrupt)
// endpoint in each direction.
constexpr uint8_t QV_USB_INTERFACE_CLASS = 0xFF;
constexpr uint8_t QV_USB_INTERFACE_SUBCLASS = 0x88;
constexpr uint8_t QV_USB_INTERFACE_PROTOCOL = 0x10;

// The serial-number string descriptor: the 32-bit serial number as "%08X".
constexpr int QV_USB_SERIAL_DIGITS = 8;

// Transfer sizes and time limits of the link over USB. No OUT transfer is
// ever exactly QV_USB_AVOID_TRANSFER bytes long (it would need a trailing
// zero-length packet the modules do not expect).
constexpr int QV_USB_READ_BUFFER = 1024;
constexpr unsigned QV_USB_READ_TIMEOUT_MS = 1000;
constexpr unsigned QV_USB_WRITE_TIMEOUT_MS = 50;
constexpr int QV_USB_AVOID_TRANSFER = 512;
constexpr int QV_USB_MAX_WRITE_FAILURES = 10;
