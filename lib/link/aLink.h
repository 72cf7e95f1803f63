// Link engine: links between the host and one module each.
//
// A link owns one byte stream and runs two threads on it: the input thread
// turns bytes into packets (answering heartbeats and synchronising the byte
// stream with the module itself) and the output thread turns queued packets
// into stream writes. Callers put packets on the link and get or wait for the
// packets the module sent. A caller whose packet finds nothing queued and the
// output thread idle writes it itself, which saves handing it over:
// aLink_PutPacket may then take as long as one stream write. With pooled
// writes such packets are gathered instead and written in one stream write
// by the caller as soon as it gets or waits for received packets on the
// link (by the output thread after 5 ms when it does not). Either way the
// wire carries packets in the order they were put.
//
// Likewise a caller waiting in aLink_AwaitFirst reads the stream itself
// when the stream can bound a read's wait (aStream_ReadWithin: sockets,
// serial lines, libusb) and no user packet filter is installed: it turns
// the bytes into packets exactly as the input thread does (heartbeats
// answered, other callers' packets queued for them, in the order they
// came) and takes its own from the queue. The input thread leaves the
// stream to such callers while they wait and for 10 ms after the last one
// left; it reads again at once when the link loses step, fails, or gets a
// user filter.
//
// Links live in a process-wide table under identifiers that only grow (0 is
// "no link"). Every successful create adds one holder to the link; every
// aLink_Destroy removes one, and the last removes the link: threads stopped,
// stream closed, queued packets freed. A create that fails leaves no table
// entry and no thread behind.
//
// Threads: every function may be called from any thread. A thread waiting in
// aLink_AwaitPacket or aLink_AwaitFirst returns null when the link is
// destroyed; aLink_AwaitFirst also returns null when the link stops or leaves
// RUNNING. Filters run on the thread that waits (FIFO filters) or on the
// input thread (the user packet filter) and must not call back into the same
// link's waits. The output thread starts with the first packet queued for
// it.
//
// Ownership: packets handed out are the caller's (aPacket_Destroy); packets
// passed in are copied. aLink_Create and aLink_Init take ownership of the
// stream, also when they fail.
//
// Errors: an unknown link identifier gives aErrParam (or null, 0, or
// INVALID_LINK_STREAM), other codes as listed per function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aPacket.h"
#include "link/aPacketFifo.h"
#include "link/aStream.h"
#include "platform/aError.h"

typedef enum : uint32_t {
  INVALID = 0,  // a link made from a caller's own stream
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  NIMBEX = 4,
} linkType;

// How to reach one module. Discovery fills it and sends it whole over the
// network (little-endian), so the layout is fixed at 128 bytes. Bytes the type
// does not use are zero.
typedef struct linkSpec {
  uint32_t type;               // linkType
  uint32_t serial_num;         // module serial number
  uint32_t module;             // module address (even); 0 when unknown
  uint32_t router;             // address of the routing module; 0 when unknown
  uint32_t router_serial_num;  // serial number of that routing module
  uint32_t model;              // model code
  union {
    struct {
      uint32_t ip_address;  // network byte order
      uint32_t ip_port;     // 16-bit TCP port
    } ip;                   // TCPIP, NIMBEX
    struct {
      uint32_t baudrate;
      char port[128 - 28];  // zero-terminated device name
    } serial;               // SERIAL
    uint32_t usb_id;        // USB: the serial number again
  } t;
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec travels whole over the network");

// A zeroed specifier of the given type; null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);
// A heap copy of all 128 bytes; null for a null specifier.
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
// Frees and nulls; aErrParam when already null.
aErr aLinkSpec_Destroy(linkSpec** spec);

typedef enum : int32_t {
  STOPPED = 0,
  INITIALIZING = 1,
  RUNNING = 2,
  STOPPING = 3,
  SYNCING = 4,
  INVALID_LINK_STREAM = 5,  // no stream, or no such link
  IO_ERROR = 6,             // the last stream read failed
  PACKET_ERROR = 8,         // a received packet could not be queued
} linkStatus;

// Sees every complete incoming packet first, on the input thread; true
// consumes it.
typedef bool (*aLinkUserFilterProc)(const aPacket* packet, void* reference);

// Creation: each returns the link identifier, or 0 on failure.

// A USB link to the module with this serial number, synchronised and with its
// route taken. A module already open directly is shared; one open in server
// mode is refused (callers connect to the server as clients).
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// A link over TCP to address (IPv4, network byte order) and port. An existing
// link to the address is shared.
uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
// A serial-port link (no parity, 8 data bits, one stop bit). baudRate must be
// one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400. An existing
// link to the serial number is shared.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* device, uint32_t baudRate);
// A client link to a link server. With existingLinkId, shares that link (0
// when it does not exist). With 0, a new NIMBEX link over a client stream to
// the server at address (IPv4, network byte order) and port
// (link/aStreamClient.h): every call makes its own link, even to the same
// server. 0 when the server does not accept the connection.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingLinkId);
// Server mode (a USB link shared through an in-process link server) is
// server/aLinkServer.h: aLink_CreateServer.
// Wraps a stream the caller made (type INVALID), started but not
// synchronised. The link owns the stream from here on, also on failure.
uint32_t aLink_Create(aStream* stream);

// Lifecycle.

// (Re)fills the link record with the stream, two new FIFOs and no log, filter
// or pooling; status STOPPED, or INVALID_LINK_STREAM without a stream. Returns
// linkId, or 0 when there is no such link or the record cannot be made.
uint32_t aLink_Init(uint32_t linkId, aStream* stream);
// Starts the link (the input thread; the output thread starts with the first
// packet queued for it) and takes the route, written at once when nothing
// else waits to go out. A stream whose reads cannot be bounded (only the
// input thread reads it) gets both threads at once and a wait (at most 2 s)
// until they run with the link still in step: aErrIndexRange otherwise.
// aErrNone at once when already running. aErrParam without a stream,
// aErrResource when a thread or the wake-up descriptor cannot be made,
// aErrMemory when the route packet cannot be made.
aErr aLink_Start(uint32_t linkId);
// Releases the route, stops and joins both threads (packets still queued for
// sending are written first; a write that would have to wait for room in the
// transport gives up instead, so a stop never waits on a peer that does not
// read). Both threads are woken at once: a stop takes about the time of the
// writes. aErrUnknown when a join fails.
aErr aLink_Stop(uint32_t linkId);
// Synchronises the byte stream with the module (at most 2 s), then discards
// queued packets both ways, once the module's answers to the remaining
// synchronisation packets are in (at most 100 ms more). aErrNotReady when
// the module did not answer.
aErr aLink_Sync(uint32_t linkId);
// Queues a route command with this value. aErrNotFound for an unknown link,
// aErrMemory when the packet cannot be made.
aErr aLink_ForceRoute(uint32_t linkId, uint8_t value);
// Stops the link, replaces its stream with a new one of the link's type (up
// to 20 attempts, 100 ms apart) and starts it again. aErrParam for types that
// cannot be reopened (serial, caller's streams); the last creation error
// when no stream could be made, the link then left stopped. A client link
// made by server mode resets the served link first (its error is returned,
// the client link left as it was); a served link keeps its server, whose
// packet filter stays installed.
aErr aLink_Reset(uint32_t linkId);
// Removes one holder; the last removes the link. Sets *linkId to 0.
aErr aLink_Destroy(uint32_t* linkId);
linkStatus aLink_GetStatus(uint32_t linkId);
// How often the link's transport has failed while the link ran: a closed,
// reset or hung-up connection, a removed device. One failure counts once
// however long it lasts; a transport that works again (a socket link
// connects again by itself) and fails again counts again. A caller that
// keeps the count from before an action learns whether the link dropped
// since, even when it has come back meanwhile. 0 for an unknown link.
uint32_t aLink_GetDropCount(uint32_t linkId);
// Waits until the drop count differs from seen (aErrNone), the link stops or
// is destroyed (aErrConnection: also the result for an unknown link), or
// timeoutMs pass (aErrTimeout). Ends on the event, not on a poll.
aErr aLink_AwaitDrop(uint32_t linkId, uint32_t seen, uint32_t timeoutMs);
// The module address learnt by the last synchronisation, 0 before any.
uint8_t aLink_GetModuleAddress(uint32_t linkId);

// Packets.
aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t linkId);
aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs);
aPacket* aLink_GetFirst(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference);
aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference,
                          uint32_t timeoutMs);
size_t aLink_DrainPackets(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference);
// Installs the incoming-packet filter; null proc removes it. Returns once any
// call of the previous filter has finished.
aErr aLink_InstallUserPacketFilter(uint32_t linkId, aLinkUserFilterProc proc, void* reference);
// Installs proc/reference only when the filter now installed is exactly
// expected/expectedReference (null: none), so that two users of one shared
// link cannot replace or remove each other's filter: aErrBusy otherwise.
// Returns once any call of the previous filter has finished.
aErr aLink_SwapUserPacketFilter(uint32_t linkId, aLinkUserFilterProc expected,
                                void* expectedReference, aLinkUserFilterProc proc, void* reference);
// Pooled writes gather queued packets into stream writes of up to 4096 bytes
// (see above for packets a caller gathers). Switching them off writes what a
// caller has gathered.
aErr aLink_EnablePooledPackets(uint32_t linkId, bool enable);

// Link servers (server/aServer.h) ride on a link and go with it.

// Stops and frees a server; called by the last aLink_Destroy of its link
// before the link stops, on the destroying thread.
typedef void (*aLinkServerDestroyProc)(void* server);
// Records the server of a link. aErrParam for an unknown link or null
// arguments; aErrBusy when the link has another holder (someone uses it
// directly) or a server already. From here on aLink_CreateUSB refuses the
// module (callers connect to the server as clients).
aErr aLink_AttachServer(uint32_t linkId, void* server, aLinkServerDestroyProc destroy);
// Records parentLinkId as the link that this one depends on: destroying
// this link destroys (one holder of) the parent, resetting it resets the
// parent first. aErrParam for an unknown link or parent.
aErr aLink_SetParent(uint32_t linkId, uint32_t parentLinkId);

// Packet log (records: 1 sent, 2 received; bytes in wire form).

// Only before the log exists (aErrBusy after); above 64 MiB aErrParam;
// negative means the default of 64 KiB.
aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size);
// Creates the log if needed (aErrResource when it cannot be made).
aErr aLink_PacketDebug_Enable(uint32_t linkId);
// Marks the log disabled (records are still written); aErrNotReady without log.
aErr aLink_PacketDebug_Disable(uint32_t linkId);
// The oldest record; *length is the buffer size on entry. aErrNotReady
// without log, aErrNotFound when empty, aErrOverrun when buffer is too small.
aErr aLink_PacketDebug_Read(uint32_t linkId, int32_t* direction, uint32_t* length,
                            uint8_t* buffer);
// Adds a record of the caller's own; aErrNotReady without log.
aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t direction, uint32_t length,
                             const uint8_t* bytes);
