// A connection to one module's transport, on top of the link engine.
//
// Ownership: a Link holds at most one link-engine handle (one holder of a
// shared link-table entry), its stored link specifier and its NimbexConfig;
// destroying the Link ends its stream subscriptions (worker joined) and
// releases the handle and the packet logger. The Module that owns a Link hands out a reference that lives as long
// as the Module.
//
// Threads: one thread at a time configures, connects and disconnects a Link.
// Requests and reply waits (sendPacket, receivePacket, sendUEI, receiveUEI,
// dropMatchingUEIPackets) may run on several threads at once on a connected
// Link: each waiter takes only the packets its filter accepts. Link creation
// is serialised process-wide by linkCreateHelperSerializer.
//
// A link that lost step and synchronises again counts as connected for
// requests and reply waits while it does (for up to 1 s); a reply that
// follows the resynchronisation is still taken within the wait.
//
// Errors (every operation returns an aErr and throws nothing):
//   aErrConnection    not connected (requests, waits), a handle already
//                     exists (connect), the link could not be made or never
//                     came up
//   aErrPacket        module address 0 or odd
//   aErrParam         null pointers, raw request longer than 27 bytes after
//                     the command, uei record of an invalid type
//   aErrTimeout       no matching reply within the wait
//   aErrConfiguration no stored specifier, Nimbex client link while the link
//                     server is off, packet log without a link
//   aErrMode          unknown link type; NimbexConfig change while connected
//   aErrBusy          specifier change while connected; link stopping
//   aErrNotFound      discovery found no module; no stored specifier to read
//   aErrNotReady      the attached module did not tell its address
//   aErrResource      a packet could not be made
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/aLink.h"
#include "link/aLinkStream.h"
#include "link/aPacket.h"
#include "platform/aError.h"

namespace Lumivard {
namespace Quorvanta {

// How links to a module are made.
struct NimbexConfig {
  // USB goes through an in-process link server; Nimbex client links allowed.
  uint8_t enabled = 1;
  // discoverAndConnect may retry USB as Nimbex and the other way round.
  uint8_t fallback = 1;
  // A link server made for this link serves the loopback interface only.
  uint8_t localOnly = 1;
  // Link server port (0: the server chooses).
  uint16_t port = 0;
  // Interface for discovery and the link server, IPv4 in network byte order.
  uint32_t networkInterface = 0x0100007F;
};

enum ueiType : uint32_t {
  ueiTypeNone = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// One UEI request and its reply.
struct uei {
  uint8_t address = 0;  // module address
  uint8_t command = 0;  // the entity's class
  uint8_t option = 0;   // with 0x40 (get) or 0x80 (set) while a request is built
  uint8_t index = 0;    // with 0x20 on requests; bit 7 marks an error reply
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    uint8_t* bytes;  // byte block: data to send, or the buffer to receive into
  } value{};
  uint8_t expectedSequence = 0;  // byte-block read: next sequence number
  uint8_t continueFlag = 0;      // byte-block read: more packets follow
  uint64_t bytesLength = 0;      // block length to send, or receive capacity
  uint64_t* bytesUnloaded = nullptr;  // byte-block read: bytes received so far
  uint32_t type = ueiTypeNone;        // ueiType
};

// Filter procedures for receiveUEI: accept a packet for the record passed as
// reference (a uei*) and write the reply into it.
typedef bool (*ueiFilterProc)(const aPacket* packet, const void* reference);

// Accepts a UEI reply matching the record's address, command, exact option
// byte and index (low 5 bits); decodes error replies and 8/16/32-bit values.
bool sUEIFilter(const aPacket* packet, const void* reference);
// Accepts the next packet of a byte-block reply (see EntityClass::getUEIBytes).
bool sUEIBytesFilter(const aPacket* packet, const void* reference);

// Serialises link creation in the whole process.
extern std::mutex linkCreateHelperSerializer;

class Link {
 public:
  struct impl;

  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Creates the link from the stored specifier and waits until it runs.
  aErr connect();
  // Finds the module (serial 0: the first of `model`, 0 = any model), stores
  // its specifier and connects; retries USB as Nimbex (or the reverse) when
  // fallback is on and the first try found or reached nothing.
  aErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model = 0);
  // Shares the other Link's live link (a further holder of it).
  aErr connectThroughLinkModule(Link& other);
  bool isConnected();
  // The link engine's status; PACKET_ERROR (8) without a handle.
  int32_t getStatus();
  aErr disconnect();
  aErr reset();
  // Asks the directly attached module for its address (aErrNotReady when it
  // does not answer within 1000 ms).
  aErr getModuleAddress(uint8_t* address);

  // Polls the engine's status every 10 ms, at most `limit` times, until the
  // link runs.
  static aErr waitForLink(uint32_t linkHandle, int limit = 200);

  // Raw exchange: a packet of command and data to address; the first
  // received packet whose first *length data bytes equal match (any address).
  aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);

  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  // Waits 1000 ms (4000 ms for a byte block over 1000 bytes) for the reply
  // the filter accepts into *reply, whose address, command, option and index
  // are set from the arguments first.
  aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply);
  aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                  ueiFilterProc filter);
  aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);

  aErr enablePooledPackets(bool enable);
  aErr getLinkSpecifier(linkSpec* spec);
  aErr setLinkSpecifier(const linkSpec& spec);
  aErr getConfig(NimbexConfig* config);
  aErr setConfig(const NimbexConfig& config);
  const char* getName();

  // Appends the packets the link sends and receives to the file at path.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // ---- Streams: samples a module sends on its own ----------------------
  // Callbacks run on the Link's stream worker thread, never on the link's
  // input thread; threads, stop order and errors as in link/aLinkStream.h.
  // The subscriptions belong to this Link: disconnect and destruction end
  // them (no callback runs once either has returned). A callback must not
  // destroy or disconnect its Link. aErrBusy when another user of a shared
  // link already filters its packets (a link server, another Link).
  enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = aSTREAMKEY_MODULE,
    STREAM_KEY_COMMAND = aSTREAMKEY_COMMAND,
    STREAM_KEY_OPTION = aSTREAMKEY_OPTION,
    STREAM_KEY_INDEX = aSTREAMKEY_INDEX,
    STREAM_KEY_SUBINDEX = aSTREAMKEY_SUBINDEX,
  };
  enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_U8 = aSTREAMPACKET_U8,
    STREAM_PACKET_U16 = aSTREAMPACKET_U16,
    STREAM_PACKET_U32 = aSTREAMPACKET_U32,
    STREAM_PACKET_BYTES = aSTREAMPACKET_BYTES,
    STREAM_PACKET_SUB_U8 = aSTREAMPACKET_SUB_U8,
    STREAM_PACKET_SUB_U16 = aSTREAMPACKET_SUB_U16,
    STREAM_PACKET_SUB_U32 = aSTREAMPACKET_SUB_U32,
  };
  using StreamStatusEntry = aLinkStreamStatus;
  using streamCallback = aLinkStreamCallback;

  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
  static bool isStreamPacket(const aPacket* packet);
  // aErrPacket when the packet is no stream packet; aErrParam for null type.
  static aErr getStreamPacketType(const aPacket* packet, uint8_t* type);
  static bool isSubindexType(uint8_t type);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);

  // Subscribes (enable) or unsubscribes (module, command, option, index) with
  // any subindex; 255 in command, option or index means any. aErrParam for a
  // module address that is 0, odd or 255.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, streamCallback callback, void* reference);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  // Whether the module streams (its answer's 8-bit value).
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The cached stream value for this key: aErrNotFound when none, aErrNone
  // for a fresh value, aErrStreamStale for one already read.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  // The cached values matching the filter (255 = any): aErrConnection when
  // not connected, aErrSize when more than capacity match.
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity, size_t* count);
  // The table's keys matching the filter (255 = any).
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock = true);
  // Callback runs dropped because the queue of 500 was full.
  uint64_t droppedStreamCallbacks() const;

  // ---- Store slots and factory data (link/aStoreSlot.h, link/aFactoryData.h)
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                       size_t* length);
  aErr getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* length);
  aErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length);

  // The link-engine handle, 0 when not connected.
  uint32_t getLinkHandle() const;

 private:
  aErr connectWith(uint32_t parentHandle);
  aErr findAndConnect(linkType type, uint32_t serial, uint8_t model);
  aErr sendUEIPacket(const uei& request, uint8_t* bytes, uint8_t length);
  // Running, or back to running within 1 s after losing step (bytes no
  // packet starts with make the engine synchronise again).
  bool upOrResyncing();
  // aLink_AwaitFirst for up to waitMs in all, waiting on through a
  // resynchronisation; null on time-out or when the link is gone.
  aPacket* awaitFirst(aPacketFifoFilterProc filter, const void* reference, uint32_t waitMs);
  std::unique_ptr<impl> m_impl;
};

}  // namespace Quorvanta
}  // namespace Lumivard
