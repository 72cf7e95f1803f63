// What the link server and its clients exchange, and what its two actors say
// to each other. Server, client stream and tests use these definitions; a
// change here changes the protocol.
#pragma once

#include <cstddef>
#include <cstdint>

// Client to server: exactly one packet in wire form (address, length, data)
// per frame. Frames of another size are discarded.
constexpr size_t aSERVER_MIN_CLIENT_FRAME = 2;
constexpr size_t aSERVER_MAX_CLIENT_FRAME = 30;
// Frames larger than this end the sender's connection before the server
// holds them in memory (ZeroMQ's maximum message size on the frontend).
constexpr int64_t aSERVER_MAX_ACCEPTED_FRAME = 256;

// Server to client: a reply packet per frame, or a batch of stream packets
// back to back. A batch is sent once it holds more than the threshold (one
// more packet always fits), at the module's heartbeat, and when its oldest
// sample has waited aSERVER_STREAM_FLUSH_MS by the time another packet comes.
constexpr size_t aSERVER_STREAM_BATCH_SIZE = 4096;
constexpr size_t aSERVER_STREAM_BATCH_THRESHOLD = 4065;
constexpr uint32_t aSERVER_STREAM_FLUSH_MS = 20;

// The request that subscribes a client to stream batches: seven data bytes,
// command 0x5D, option byte 0x81.
constexpr uint8_t aSERVER_STREAM_ENABLE_LENGTH = 7;
constexpr uint8_t aSERVER_STREAM_ENABLE_COMMAND = 0x5D;
constexpr uint8_t aSERVER_STREAM_ENABLE_OPTION = 0x81;

// Between the actors: the command actor answers each request that waits for
// a reply with one message: a 3-byte command frame (byte 0 the command, bytes
// 1-2 a count, most significant byte first), then the frames it announces.
constexpr size_t aSERVER_CMD_SIZE = 3;
// The request was not sent or got no answer: its client gets nothing.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;
// The `count` frames after the command are the current request's replies.
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1;

// The command actor waits this long for each reply packet.
constexpr uint32_t aSERVER_REPLY_WAIT_MS = 2000;
// Byte-block pools: a pool not finished within this many client packets
// (of any client) is dropped.
constexpr int aSERVER_POOL_COUNTDOWN = 2000;
// A beacon answer goes on this long after the last request heard.
constexpr uint32_t aSERVER_BEACON_ANSWER_MS = 2000;
// The broker looks at its timers at least this often.
constexpr int aSERVER_BROKER_WAKE_MS = 1000;

// Limits that keep one client from starving the others or the server's
// memory: requests queued per client (more are dropped: the client times
// out), requests queued in all, clients with a byte-block pool open, packets
// in one pool, and clients receiving stream batches.
constexpr size_t aSERVER_MAX_QUEUED_PER_CLIENT = 32;
constexpr size_t aSERVER_MAX_QUEUED = 4096;
constexpr size_t aSERVER_MAX_POOLS = 64;
constexpr size_t aSERVER_MAX_POOL_PACKETS = 4096;
constexpr size_t aSERVER_MAX_STREAMING = 256;
