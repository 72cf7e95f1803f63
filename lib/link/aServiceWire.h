// Wire constants of the module services that go beyond one request and one
// reply: stream subscriptions, store slots and factory data.
#pragma once

#include <cstdint>

// ---- streams: command 0x5D on the module -----------------------------------

constexpr uint8_t aSTREAM_COMMAND = 0x5D;
// Requests: option 0x81 subscribes, 0x82 unsubscribes, 0x41 asks whether the
// module streams; all with index 0x20. Replies: option 0xC1 / 0xC2 / 0x01
// and index 0 (bit 7 of the index marks an error reply, code in byte 3).
constexpr uint8_t aSTREAM_OPTION_ENABLE = 0x81;
constexpr uint8_t aSTREAM_OPTION_DISABLE = 0x82;
constexpr uint8_t aSTREAM_OPTION_STATE = 0x41;
constexpr uint8_t aSTREAM_REPLY_ENABLE = 0xC1;
constexpr uint8_t aSTREAM_REPLY_DISABLE = 0xC2;
constexpr uint8_t aSTREAM_REPLY_STATE = 0x01;
constexpr uint8_t aSTREAM_REQUEST_INDEX = 0x20;

// Sample packet layout: command, option, index | 0x40, type, [subindex for
// types 5-7], timestamp high and low halves (32 bits each, most significant
// byte first), value (1, 2 or 4 bytes), sequence byte 0.
constexpr uint8_t aSTREAM_TYPE_BYTE = 3;       // data byte holding the type
constexpr uint8_t aSTREAM_SUBINDEX_BYTE = 4;   // for types 5-7
constexpr uint8_t aSTREAM_TIMESTAMP_BYTES = 8;

// ---- store slots: command 4 --------------------------------------------------

constexpr uint8_t aSLOT_COMMAND = 0x04;
constexpr uint8_t aSLOT_CAPACITY = 1;
constexpr uint8_t aSLOT_SIZE = 2;
constexpr uint8_t aSLOT_OPEN_READ = 3;
constexpr uint8_t aSLOT_OPEN_WRITE = 4;
constexpr uint8_t aSLOT_READ = 6;
constexpr uint8_t aSLOT_WRITE = 7;
constexpr uint8_t aSLOT_CLOSE = 8;
constexpr uint8_t aSLOT_ERROR = 0x80;        // on the sub-command byte of a reply
constexpr uint8_t aSLOT_MAX_PIECE = 25;      // data bytes per write request
constexpr uint32_t aSLOT_WAIT_MS = 1000;
constexpr uint32_t aSLOT_OPEN_WAIT_MS = 3000;

// ---- factory data: command 0x5E ----------------------------------------------

constexpr uint8_t aFACTORY_COMMAND = 0x5E;
constexpr uint8_t aFACTORY_KIND_MASK = 0x0F;
constexpr uint8_t aFACTORY_GET_FIRST = 0x40;  // | kind: first read request
constexpr uint8_t aFACTORY_SET_FIRST = 0x50;  // | kind: first write request
constexpr uint8_t aFACTORY_SET_NEXT = 0x10;   // | kind: further write requests
constexpr uint8_t aFACTORY_FINISH = 0x20;     // closing request with the 16-bit byte count
constexpr uint8_t aFACTORY_ERROR = 0x80;      // on byte 1 of a reply, code in byte 2
constexpr uint8_t aFACTORY_MAX_PIECE = 26;    // data bytes after the two header bytes
constexpr uint32_t aFACTORY_WAIT_MS = 1000;
