/*
 * Builds and checks discovery datagrams, and converts a linkSpec to and from its 128 wire bytes.
 * Multi-byte fields go through sPut32 and sGet32, so the byte order is little-endian whatever the
 * host's order. Each decoder checks for null and for the length before it reads a byte. It builds
 * its result in a local spec and writes *spec only on success.
 */
#include "link/aDiscoveryWire.h"

#include <cstring>

namespace {

// The low byte is written first: 0x40F5849A becomes 9A 84 F5 40.
void sPut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t sGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void aDiscovery_EncodeRequest(uint8_t out[aDISCOVERY_REQUEST_SIZE]) {
  std::memset(out, 0, aDISCOVERY_REQUEST_SIZE);
  out[0] = 1;
}

// The length must be exactly the request size, so 15 or 17 bytes are refused.
bool aDiscovery_IsRequest(const uint8_t* data, size_t length) {
  return data != nullptr && length == aDISCOVERY_REQUEST_SIZE && data[0] == 1;
}

// Byte 1 holds the address, bytes 2–3 the port (low byte first), bytes 4–7 the serial and byte 12
// the model. The memset leaves byte 0 and the rest at zero.
void aDiscovery_EncodeAnswer(uint8_t out[aDISCOVERY_ANSWER_SIZE], uint8_t moduleAddress,
                             uint16_t tcpPort, uint32_t serialNumber, uint8_t model) {
  std::memset(out, 0, aDISCOVERY_ANSWER_SIZE);
  out[1] = moduleAddress;
  out[2] = static_cast<uint8_t>(tcpPort);
  out[3] = static_cast<uint8_t>(tcpPort >> 8);
  sPut32(out + 4, serialNumber);
  out[12] = model;
}

bool aDiscovery_DecodeAnswer(const uint8_t* data, size_t length, uint32_t sender, linkSpec* spec) {
  if (data == nullptr || spec == nullptr || length < aDISCOVERY_ANSWER_MIN_SIZE) return false;
  linkSpec s{};
  s.type = TCPIP;
  s.serial_num = sGet32(data + 4);
  // Both router fields are filled from the answering module itself: the serial here, and byte 1
  // for the address.
  s.router_serial_num = s.serial_num;
  s.module = data[1];
  s.router = data[1];
  // The model byte exists only when more than 12 bytes arrived. An answer of 8 to 12 bytes reports
  // aDISCOVERY_UNKNOWN_MODEL.
  s.model = length > 12 ? data[12] : aDISCOVERY_UNKNOWN_MODEL;
  // The sender is stored as given, in network byte order, while the port is decoded little-endian.
  s.t.ip.ip_address = sender;
  s.t.ip.ip_port = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8;
  *spec = s;
  return true;
}

void aDiscovery_EncodeProbeRequest(uint8_t out[aNIMBEX_PROBE_REQUEST_SIZE]) {
  sPut32(out, aNIMBEX_PROBE_REQUEST);
}

bool aDiscovery_IsProbeRequest(const uint8_t* data, size_t length) {
  return data != nullptr && length == aNIMBEX_PROBE_REQUEST_SIZE &&
         sGet32(data) == aNIMBEX_PROBE_REQUEST;
}

// This is a prefix match: a longer payload passes as long as it starts with the filter bytes.
bool aDiscovery_IsBeaconRequest(const uint8_t* data, size_t length) {
  return data != nullptr && length >= DISCOVERY_BEACON_FILTER_SIZE &&
         std::memcmp(data, DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_SIZE) == 0;
}

void aDiscovery_SpecToWire(const linkSpec* spec, uint8_t out[aLINKSPEC_WIRE_SIZE]) {
  std::memset(out, 0, aLINKSPEC_WIRE_SIZE);
  // A null spec yields 128 zero bytes.
  if (spec == nullptr) return;
  sPut32(out + 0, spec->type);
  sPut32(out + 4, spec->serial_num);
  sPut32(out + 8, spec->module);
  sPut32(out + 12, spec->router);
  sPut32(out + 16, spec->router_serial_num);
  sPut32(out + 20, spec->model);
  // The type chooses the union layout. Every type other than SERIAL and USB, including unknown
  // values, is written as an address and a port.
  switch (spec->type) {
    case SERIAL:
      sPut32(out + 24, spec->t.serial.baudrate);
      std::memcpy(out + 28, spec->t.serial.port, sizeof spec->t.serial.port);
      // The last wire byte is forced to zero, so the name ends on the wire even when the spec's
      // name fills its whole array.
      out[aLINKSPEC_WIRE_SIZE - 1] = 0;
      break;
    case USB:
      sPut32(out + 24, spec->t.usb_id);
      break;
    default:
      // The address is copied raw to keep network byte order. The port is converted like the other
      // 32-bit fields.
      std::memcpy(out + 24, &spec->t.ip.ip_address, 4);
      sPut32(out + 28, spec->t.ip.ip_port);
      break;
  }
}

bool aDiscovery_SpecFromWire(const uint8_t* data, size_t length, linkSpec* spec) {
  // Only exactly 128 bytes are accepted. On any refusal *spec is untouched.
  if (data == nullptr || spec == nullptr || length != aLINKSPEC_WIRE_SIZE) return false;
  linkSpec s{};
  s.type = sGet32(data + 0);
  s.serial_num = sGet32(data + 4);
  s.module = sGet32(data + 8);
  s.router = sGet32(data + 12);
  s.router_serial_num = sGet32(data + 16);
  s.model = sGet32(data + 20);
  switch (s.type) {
    case SERIAL:
      s.t.serial.baudrate = sGet32(data + 24);
      std::memcpy(s.t.serial.port, data + 28, sizeof s.t.serial.port);
      // A name from the network is never trusted to end.
      s.t.serial.port[sizeof s.t.serial.port - 1] = 0;
      break;
    case USB:
      s.t.usb_id = sGet32(data + 24);
      break;
    default:
      std::memcpy(&s.t.ip.ip_address, data + 24, 4);
      s.t.ip.ip_port = sGet32(data + 28);
      break;
  }
  *spec = s;
  return true;
}
