// What the emulated family modules present on USB: identity, the link
// interface, and the standard requests the emulation answers. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbemu::wire {

// The family's vendor identifier ("QV"); product identifiers with bit 15 set
// belong to other makers' devices under the same vendor.
inline constexpr uint16_t kVendorId = 0x5156;

// The vendor-specific interface that carries the link.
inline constexpr uint8_t kLinkClass = 0xFF;
inline constexpr uint8_t kLinkSubclass = 0x88;
inline constexpr uint8_t kLinkProtocol = 0x10;

// Endpoint address direction bit and transfer types.
inline constexpr uint8_t kEndpointIn = 0x80;
inline constexpr uint8_t kBulk = 2;
inline constexpr uint8_t kInterrupt = 3;

// GET_DESCRIPTOR: request type (device to host, standard, device), request.
inline constexpr uint8_t kRequestTypeIn = 0x80;
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr size_t kSetupSize = 8;
inline constexpr uint8_t kDeviceDescriptor = 1;
inline constexpr uint8_t kConfigDescriptor = 2;
inline constexpr uint8_t kStringDescriptor = 3;
// String descriptor indices the device descriptor names.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialString = 3;
inline constexpr const char* kManufacturer = "Lumivard";
inline constexpr const char* kProduct = "Quorvanta module";

// Most bytes a module hands over per in transfer from its source.
inline constexpr size_t kInChunk = 1024;

}  // namespace usbemu::wire
