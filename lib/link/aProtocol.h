// Wire constants of the packet protocol that the link engine speaks itself.
#pragma once

#include <cstdint>

// Synchronisation and address query: a packet to this address with no data.
// The module answers with zero-length packets from its own (even) address.
constexpr uint8_t aPROTOCOL_SYNC_ADDRESS = 0xAD;
// Synchronisation packets sent per attempt.
constexpr int aPROTOCOL_SYNC_COUNT = 6;

// Route command: one data byte, 1 takes the route, 0 releases it. No answer.
constexpr uint8_t aPROTOCOL_ROUTE_ADDRESS = 0xAF;
constexpr uint8_t aPROTOCOL_ROUTE_TAKE = 1;
constexpr uint8_t aPROTOCOL_ROUTE_RELEASE = 0;

// Heartbeat: command byte 0 and a value; the host answers the value plus 2.
constexpr uint8_t aPROTOCOL_HEARTBEAT_COMMAND = 0x00;
constexpr uint8_t aPROTOCOL_HEARTBEAT_LENGTH = 2;
constexpr uint8_t aPROTOCOL_HEARTBEAT_STEP = 2;

// Model query on the system entity: command 3, option 8 as a get, host bit.
constexpr uint8_t aPROTOCOL_MODEL_QUERY[3] = {0x03, 0x48, 0x20};
