// What discovery puts on the network: ports, groups, tags and the byte layout
// of the requests and answers. Modules, link servers and the test responder
// use the same definitions, so a change here changes the protocol.
//
// Every function here is pure (no I/O, no shared state) and may be called from
// any thread. Byte arrays are the caller's; sizes are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aLink.h"

// TCP/IP discovery: one request per interface to the group, answers come back
// by unicast to the answer port.
constexpr const char* aDISCOVERY_GROUP = "232.2.2.2";
constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888;
constexpr uint16_t aDISCOVERY_ANSWER_PORT = 9889;
constexpr size_t aDISCOVERY_REQUEST_SIZE = 16;
constexpr size_t aDISCOVERY_ANSWER_SIZE = 16;
// Shortest answer that still carries a whole serial number; anything shorter
// is noise.
constexpr size_t aDISCOVERY_ANSWER_MIN_SIZE = 8;
// Model reported when the answer stops before the model byte.
constexpr uint8_t aDISCOVERY_UNKNOWN_MODEL = 255;
// How long the answer listener waits after the last answer.
constexpr int aDISCOVERY_ANSWER_TIMEOUT_MS = 2000;

// Link servers on this machine: slot i listens on REQUEST_PORT + i of the
// loopback group and answers to ANSWER_PORT + i.
constexpr const char* aNIMBEX_PROBE_GROUP = "224.0.0.7";
constexpr uint16_t aNIMBEX_PROBE_REQUEST_PORT = 9850;
constexpr uint16_t aNIMBEX_PROBE_ANSWER_PORT = 9950;
constexpr int aNIMBEX_PROBE_SLOTS = 50;
constexpr uint32_t aNIMBEX_PROBE_REQUEST = 0xABCDDCBA;
constexpr size_t aNIMBEX_PROBE_REQUEST_SIZE = 4;

// Link servers on a network: czmq beacons. The discovering side publishes the
// tag; a server that hears it publishes its description.
constexpr uint16_t aDISCOVERY_BEACON_PORT = 8585;
#define DISCOVERY_BEACON_FILTER "Quorvanta2-Discovery"
constexpr size_t DISCOVERY_BEACON_FILTER_SIZE = sizeof(DISCOVERY_BEACON_FILTER) - 1;  // no terminator on the wire
constexpr int aDISCOVERY_BEACON_INTERVAL_MS = 100;
constexpr int aDISCOVERY_BEACON_WINDOWS = 22;

// A linkSpec travels whole.
constexpr size_t aLINKSPEC_WIRE_SIZE = 128;

// The TCP/IP request: byte 0 = 1, the rest zero.
void aDiscovery_EncodeRequest(uint8_t out[aDISCOVERY_REQUEST_SIZE]);
// True for a datagram that is a TCP/IP request.
bool aDiscovery_IsRequest(const uint8_t* data, size_t length);

// A module's answer: address, TCP port and serial number little-endian, model
// in byte 12, unused bytes zero.
void aDiscovery_EncodeAnswer(uint8_t out[aDISCOVERY_ANSWER_SIZE], uint8_t moduleAddress,
                             uint16_t tcpPort, uint32_t serialNumber, uint8_t model);
// Turns the `length` bytes received from `sender` (IPv4, network byte order)
// into a TCPIP spec; only bytes actually received are read. False, and *spec
// untouched, for an answer shorter than aDISCOVERY_ANSWER_MIN_SIZE or null
// arguments. Bytes past aDISCOVERY_ANSWER_SIZE are ignored.
bool aDiscovery_DecodeAnswer(const uint8_t* data, size_t length, uint32_t sender, linkSpec* spec);

// The loopback probe request (the request value, little-endian).
void aDiscovery_EncodeProbeRequest(uint8_t out[aNIMBEX_PROBE_REQUEST_SIZE]);
bool aDiscovery_IsProbeRequest(const uint8_t* data, size_t length);

// A beacon payload that asks link servers to describe themselves.
bool aDiscovery_IsBeaconRequest(const uint8_t* data, size_t length);

// linkSpec <-> its 128 wire bytes: 32-bit fields little-endian, the IPv4
// address as it is held (network byte order), the serial device name as text.
void aDiscovery_SpecToWire(const linkSpec* spec, uint8_t out[aLINKSPEC_WIRE_SIZE]);
// False, and *spec untouched, unless length is exactly aLINKSPEC_WIRE_SIZE.
bool aDiscovery_SpecFromWire(const uint8_t* data, size_t length, linkSpec* spec);
