/*
 * Wraps one engine link handle: it builds the handle from a stored link specifier and Nimbex
 * configuration, sends raw and UEI packets, and waits for replies through filter functions that
 * pick the answer out of the link's incoming packets and decode it into the caller's record. A
 * handle of 0 means no link; connect, setLinkSpecifier and setConfig are refused while one exists,
 * and the specifier must be set (by a constructor, setLinkSpecifier or discovery) before connect.
 * Waits ride out a link that loses step and resynchronises, through awaitFirst and upOrResyncing.
 * Streams, the packet log, store slots and factory data go to their library calls with the live
 * handle, and disconnect detaches the streams before it releases the handle.
 */
#include "objects/Link.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "link/aFactoryData.h"
#include "link/aPacketDebug.h"
#include "link/aProtocol.h"
#include "link/aStoreSlot.h"
#include "link/aUEI.h"
#include "link/discover.h"
#include "platform/aLogger.h"
#include "platform/aTime.h"
#include "server/aLinkServer.h"

namespace Lumivard {
namespace Quorvanta {

// Shared by every Link: only the handle-creating calls in connectWith run under it, so two links
// are never created at the same time.
std::mutex linkCreateHelperSerializer;

namespace {

// Reply wait for raw packets, address queries and UEI replies; block replies longer than
// kLongBlock bytes get kLongBlockWaitMs instead.
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kLongBlockWaitMs = 4000;
constexpr uint64_t kLongBlock = 1000;
constexpr size_t kMaxNameLength = 1024;
// One byte of every raw packet carries the command, so the data may take at most the rest of the
// packet.
constexpr uint8_t kMaxRawData = aMAXPACKETBYTES - 1;
// Packet-log entry kinds: 1 sent, 2 received, 3 a text of our own.
constexpr uint8_t kLogText = 3;
// A link that lost step (bytes no packet starts with) synchronises again by
// itself within a round trip; it counts as up while it does, for this many
// polls of 10 ms.
constexpr int kResyncPolls = 100;

// Lets unique_ptr release packets through aPacket_Destroy on every return path.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};

// Module addresses are even and nonzero: 0x02 passes, while 0x03 and 0 are refused.
bool validAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

// Accepts a packet whose data begins with the match bytes. The packet's address is not compared,
// and a match of length 0 accepts any packet.
bool sCommandFilter(const aPacket* packet, const void* reference) {
  const auto* m = static_cast<const CommandMatch*>(reference);
  return packet->dataSize >= m->length && std::memcmp(packet->data, m->bytes, m->length) == 0;
}

// The answer to an address query is recognised only by carrying no data bytes; its address field
// holds the module's address.
bool sAddressReplyFilter(const aPacket* packet, const void*) { return packet->dataSize == 0; }

// Records longer than a packet's wire form only come from callers' own text
// entries; the buffer takes the longest record the log can hold, so one
// oversized entry cannot stall the log behind it.
void sPacketLogWriter(aFileHandle file, uint32_t linkHandle) {
  uint8_t buffer[256];
  int32_t direction = 0;
  // Goes in as the buffer's size and comes out as the entry's length.
  uint32_t length = sizeof buffer;
  if (aLink_PacketDebug_Read(linkHandle, &direction, &length, buffer) != aErrNone) {
    // Nothing was read: the writer pauses 5 ms and writes no line.
    aTime_MSSleep(5);
    return;
  }
  // Each line holds the length, > for sent or < otherwise, then the bytes; a sent two-byte entry
  // 0x08 0x01 becomes "2 > 0x8 0x1 " and CRLF.
  aFile_Printf(file, "%d %s ", static_cast<int>(length), direction == aPACKETLOG_SENT ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (direction == kLogText) {
      if (buffer[i] == 0) break;  // the text's terminator is not part of the line
      aFile_Printf(file, "%c", buffer[i]);
    } else {
      aFile_Printf(file, "0x%X ", buffer[i]);
    }
  }
  aFile_Printf(file, "\r\n");
}

struct ModelMatch {
  uint8_t model;
  linkSpec* found;
};

// A model of 0 takes any module. A mismatch returns true to go on; a match is copied for the
// caller to own, and false ends the search at the first one.
bool sFirstOfModel(const linkSpec* spec, bool* found, void* reference) {
  auto* m = static_cast<ModelMatch*>(reference);
  if (m->model != 0 && spec->model != m->model) return true;
  *found = true;
  m->found = aLinkSpec_Copy(spec);
  return false;
}

}  // namespace

struct Link::impl {
  Link* owner;
  // 0 means no link; most calls test this before touching the engine.
  uint32_t linkHandle = 0;
  aLoggerHandle logger = nullptr;
  uint32_t loggerLink = 0;  // the handle the logger reads from
  NimbexConfig config;
  aLinkStreams streams;  // subscriptions, value cache, callback worker
  std::string name;
  // An owned copy, destroyed in the destructor or when it is replaced.
  linkSpec* spec = nullptr;
};

enum class ReplyKind { NotOurs, Error, Value };

// Whether the packet answers the request in the record: same address,
// command, option and entity index. A stream sample carries the option and
// index of a reply but is no answer. An error reply's index byte and code go
// into the record.
ReplyKind sMatchReply(const aPacket* packet, uei* u) {
  // Fewer than three data bytes cannot hold the command, option and index.
  if (packet->address != u->address || packet->dataSize < 3) return ReplyKind::NotOurs;
  // Stream samples carry reply-shaped headers but are no answers, so they are skipped before the
  // header compare.
  if (aUEI_isStreamPacket(packet)) return ReplyKind::NotOurs;
  if (packet->data[0] != u->command || packet->data[1] != u->option) return ReplyKind::NotOurs;
  // Compared under the index mask, so the error bit in the reply does not spoil the match.
  if ((packet->data[2] & aUEI_INDEXMASK) != (u->index & aUEI_INDEXMASK)) return ReplyKind::NotOurs;
  if (!(packet->data[2] & aUEI_ERROR)) return ReplyKind::Value;
  // The record's index takes the reply's byte with its error bit set, and that is how callers see
  // the failure.
  u->index = packet->data[2];
  // An error reply cut short still says it failed; without a code it is an
  // unknown failure rather than success.
  u->value.byteVal = packet->dataSize > 3 ? packet->data[3] : uint8_t(aErrUnknown);
  return ReplyKind::Error;
}

// Error replies end the wait too (true), with the code in the record. Values are decoded by data
// size: 3 none, 4 byte, 5 short, 7 int. A reply of another size, such as 6, is accepted with the
// record's type left unchanged.
bool sUEIFilter(const aPacket* packet, const void* reference) {
  auto* u = static_cast<uei*>(const_cast<void*>(reference));
  const ReplyKind kind = sMatchReply(packet, u);
  if (kind != ReplyKind::Value) return kind == ReplyKind::Error;
  switch (packet->dataSize) {
    case 3:
      u->type = ueiTypeNone;
      break;
    case 4:
      u->type = ueiTypeByte;
      u->value.byteVal = packet->data[3];
      break;
    case 5:
      u->type = ueiTypeShort;
      u->value.shortVal = uint16_t(aUEI_RetrieveShort(packet->data + 3));
      break;
    case 7:
      u->type = ueiTypeInt;
      u->value.intVal = uint32_t(aUEI_RetrieveInt(packet->data + 3));
      break;
    default:
      break;
  }
  return true;
}

// Takes one block packet at a time: three header bytes, the payload, then a sequence byte. Its low
// seven bits must equal the next expected number, and its continue bit says that more follow. A
// dataSize of 10 carries 6 payload bytes, data[3] to data[8], with the sequence in data[9].
bool sUEIBytesFilter(const aPacket* packet, const void* reference) {
  auto* u = static_cast<uei*>(const_cast<void*>(reference));
  const ReplyKind kind = sMatchReply(packet, u);
  if (kind == ReplyKind::NotOurs) return false;
  if (kind == ReplyKind::Error) {
    u->continueFlag = 0;
    return true;
  }
  if (packet->dataSize < 4) return false;  // no sequence byte: not a block packet
  const uint8_t sequence = packet->data[packet->dataSize - 1];
  // A packet out of order is not taken as this record's packet.
  if ((sequence & 0x7F) != u->expectedSequence) return false;
  const size_t count = packet->dataSize - 4u;
  // A payload that would run past bytesLength becomes an error reply with aErrMemory and ends the
  // block, so nothing is written beyond the record's buffer.
  if (*u->bytesUnloaded + count > u->bytesLength) {
    u->index = uint8_t(packet->data[2] | aUEI_ERROR);
    u->value.byteVal = aErrMemory;
    u->continueFlag = 0;
    return true;
  }
  std::memcpy(u->value.bytes + *u->bytesUnloaded, packet->data + 3, count);
  *u->bytesUnloaded += count;
  u->continueFlag = sequence & aUEI_BLOCKCONTINUE;
  // Wraps from 127 to 0, in step with the seven sequence bits.
  u->expectedSequence = uint8_t((u->expectedSequence + 1) & 0x7F);
  return true;
}

Link::Link(const char* name) : m_impl(std::make_unique<impl>()) {
  m_impl->owner = this;
  // A null name gives an empty name; at most 1024 characters are kept.
  if (name != nullptr) m_impl->name.assign(name, strnlen(name, kMaxNameLength));
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) { m_impl->spec = aLinkSpec_Copy(&spec); }

Link::~Link() {
  // The link and its streams go first; the logger and the specifier are released after them.
  disconnect();
  if (m_impl->logger != nullptr) aLogger_Destroy(&m_impl->logger);
  if (m_impl->spec != nullptr) aLinkSpec_Destroy(&m_impl->spec);
}

uint32_t Link::getLinkHandle() const { return m_impl->linkHandle; }

// Polls the status every 10 ms. A running link succeeds. A stopped, initialising or syncing one is
// retried until limit polls have passed, so 100 polls come to about a second. Stopping gives
// aErrBusy, the error states give aErrConnection, and any other status gives aErrDuplicate.
aErr Link::waitForLink(uint32_t linkHandle, int limit) {
  for (int polls = 0;; ++polls) {
    switch (aLink_GetStatus(linkHandle)) {
      case RUNNING:
        return aErrNone;
      case STOPPED:
      case INITIALIZING:
      case SYNCING:
        if (polls >= limit) return aErrConnection;
        aTime_MSSleep(10);
        break;
      case STOPPING:
        return aErrBusy;
      case INVALID_LINK_STREAM:
      case IO_ERROR:
      case PACKET_ERROR:
        return aErrConnection;
      default:
        return aErrDuplicate;
    }
  }
}

aErr Link::connect() {
  // A live handle is never replaced; disconnect comes first.
  if (m_impl->linkHandle != 0) return aErrConnection;
  return connectWith(0);
}

// parentHandle is used only by a Nimbex client, which connects through the link it names.
aErr Link::connectWith(uint32_t parentHandle) {
  if (m_impl->spec == nullptr) return aErrConfiguration;
  const linkSpec& spec = *m_impl->spec;
  NimbexConfig& config = m_impl->config;
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
    switch (spec.type) {
      case USB:
        if (config.enabled) {
          uint16_t port = config.port;
          uint32_t networkInterface = config.networkInterface;
          // Port and interface go in by pointer and are written back only when a handle was made,
          // so getConfig then reports the values the call left.
          handle = aLink_CreateServer(spec.serial_num, &port, &networkInterface, config.localOnly != 0);
          if (handle != 0) {
            config.port = port;
            config.networkInterface = networkInterface;
          }
        } else {
          handle = aLink_CreateUSB(spec.serial_num);
        }
        break;
      case TCPIP:
        handle = aLink_CreateTCPIP(spec.t.ip.ip_address, uint16_t(spec.t.ip.ip_port));
        break;
      case SERIAL: {
        // One byte longer and zeroed, so the port name is terminated even when it fills the
        // specifier's field.
        char port[sizeof spec.t.serial.port + 1] = {};
        std::memcpy(port, spec.t.serial.port, sizeof spec.t.serial.port);
        handle = aLink_CreateSerial(spec.serial_num, port, spec.t.serial.baudrate);
        break;
      }
      case NIMBEX:
        // The lock_guard releases the mutex on this early return as well.
        if (!config.enabled) return aErrConfiguration;
        handle = aLink_CreateClient(spec.t.ip.ip_address, uint16_t(spec.t.ip.ip_port), parentHandle);
        break;
      default:
        return aErrMode;
    }
  }
  if (handle == 0) return aErrConnection;
  m_impl->linkHandle = handle;
  const aErr err = waitForLink(handle);
  // A link that never came up is released again, so a later connect starts
  // afresh instead of meeting "already connected".
  if (err != aErrNone) aLink_Destroy(&m_impl->linkHandle);
  return err;
}

// A nonzero serial looks up that one module; otherwise the first module of the model (0 for any)
// is taken. The found specifier replaces the stored one before connect, whether or not connect
// then succeeds.
aErr Link::findAndConnect(linkType type, uint32_t serial, uint8_t model) {
  const uint32_t networkInterface = m_impl->config.networkInterface;
  linkSpec* found = nullptr;
  if (serial != 0) {
    found = aDiscovery_FindModule(type, serial, networkInterface);
  } else {
    ModelMatch match{model, nullptr};
    aDiscovery_EnumerateModules(type, sFirstOfModel, &match, networkInterface);
    found = match.found;
  }
  if (found == nullptr) return aErrNotFound;
  if (m_impl->spec != nullptr) aLinkSpec_Destroy(&m_impl->spec);
  m_impl->spec = found;
  return connect();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
  // Checked before looking: a live link must keep the specifier it was made
  // from, and "already connected" is no reason to try the other transport.
  if (m_impl->linkHandle != 0) return aErrConnection;
  const aErr err = findAndConnect(type, serial, model);
  // Any other result means a module was found and answered, so the other transport is not tried.
  // Only USB and Nimbex fall back to each other, and only with config.fallback set: USB with
  // aErrNotFound then retries as Nimbex with the same serial and model.
  const bool reachable = err != aErrNotFound && err != aErrInitialization && err != aErrConnection;
  if (reachable || !m_impl->config.fallback || (type != USB && type != NIMBEX)) return err;
  return findAndConnect(type == USB ? NIMBEX : USB, serial, model);
}

// The other Link must be connected; its handle becomes the parent of this Link's Nimbex client
// link.
aErr Link::connectThroughLinkModule(Link& other) {
  const uint32_t parent = other.m_impl->linkHandle;
  if (parent == 0) return aErrInitialization;
  if (m_impl->linkHandle != 0) return aErrConnection;
  return connectWith(parent);
}

bool Link::isConnected() { return m_impl->linkHandle != 0 && aLink_GetStatus(m_impl->linkHandle) == RUNNING; }

aPacket* Link::awaitFirst(aPacketFifoFilterProc filter, const void* reference, uint32_t waitMs) {
  // The engine's wait ends when the link loses step; the reply may still
  // follow the resynchronisation, so the wait goes on for the time left.
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  for (uint64_t now = aTime_GetMSTicks(); now < deadline; now = aTime_GetMSTicks()) {
    if (aPacket* reply = aLink_AwaitFirst(m_impl->linkHandle, filter, reference, uint32_t(deadline - now)))
      return reply;
    if (aLink_GetStatus(m_impl->linkHandle) != SYNCING || !upOrResyncing()) break;
  }
  return nullptr;
}

bool Link::upOrResyncing() {
  // May block: a syncing link is polled up to kResyncPolls times, about a second, before it counts
  // as down.
  if (isConnected()) return true;
  return m_impl->linkHandle != 0 && aLink_GetStatus(m_impl->linkHandle) == SYNCING &&
         waitForLink(m_impl->linkHandle, kResyncPolls) == aErrNone;
}

int32_t Link::getStatus() {
  // With no handle the status reads as PACKET_ERROR.
  if (m_impl->linkHandle == 0) return PACKET_ERROR;
  return aLink_GetStatus(m_impl->linkHandle);
}

aErr Link::disconnect() {
  // The stream filter leaves the link (and the worker ends) before this
  // Link's hold on the link goes.
  m_impl->streams.detach();
  if (m_impl->linkHandle != 0) aLink_Destroy(&m_impl->linkHandle);
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkHandle != 0) aLink_Reset(m_impl->linkHandle);
  return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return aErrParam;
  if (!isConnected()) return aErrNotReady;
  const uint8_t none = 0;
  // Sends an empty packet to the sync address and takes the first reply that has no data, whose
  // address is the module's. Every failure here gives aErrNotReady.
  std::unique_ptr<aPacket, PacketDeleter> query(aPacket_CreateWithData(aPROTOCOL_SYNC_ADDRESS, 0, &none));
  if (!query || aLink_PutPacket(m_impl->linkHandle, query.get()) != aErrNone) return aErrNotReady;
  std::unique_ptr<aPacket, PacketDeleter> reply(
      aLink_AwaitFirst(m_impl->linkHandle, sAddressReplyFilter, nullptr, kReplyWaitMs));
  if (!reply) return aErrNotReady;
  *address = reply->address;
  return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!upOrResyncing()) return aErrConnection;
  // length counts the data without the command; data may be null only when length is 0.
  if (length > kMaxRawData || (length > 0 && data == nullptr)) return aErrParam;
  if (!validAddress(address)) return aErrPacket;
  uint8_t bytes[aMAXPACKETBYTES];
  bytes[0] = command;
  if (length > 0) std::memcpy(bytes + 1, data, length);
  // Command 8 with 4 data bytes gives a packet of 5 data bytes.
  std::unique_ptr<aPacket, PacketDeleter> packet(aPacket_CreateWithData(address, uint8_t(length + 1), bytes));
  if (!packet) return aErrResource;
  aLink_PutPacket(m_impl->linkHandle, packet.get());
  return aErrNone;
}

// *length goes in as the match length and comes out as the reply's data size. buffer must hold
// aMAXPACKETBYTES bytes, because the whole reply is copied into it.
aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  // A link that went down may still hold the reply it received before (a
  // module that answers, then restarts): look for it all the same.
  if (m_impl->linkHandle == 0) return aErrConnection;
  if (!validAddress(address)) return aErrPacket;
  if (length == nullptr || buffer == nullptr || (*length > 0 && match == nullptr)) return aErrParam;
  if (*length > aMAXPACKETBYTES) return aErrParam;
  // The match bytes may share the caller's buffer, which the reply overwrites.
  uint8_t matchCopy[aMAXPACKETBYTES];
  if (*length > 0) std::memcpy(matchCopy, match, *length);
  CommandMatch m{matchCopy, *length};
  std::unique_ptr<aPacket, PacketDeleter> reply(awaitFirst(sCommandFilter, &m, kReplyWaitMs));
  // No reply gives aErrTimeout while the link still runs, and aErrConnection once it has gone
  // down.
  if (!reply) return isConnected() ? aErrTimeout : aErrConnection;
  *length = reply->dataSize;
  std::memcpy(buffer, reply->data, reply->dataSize);
  return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
  if (!upOrResyncing()) return aErrConnection;
  if (!validAddress(request.address)) return aErrPacket;
  uint8_t bytes[aMAXPACKETBYTES] = {request.command, request.option, request.index};
  // Values other than byte blocks go out as one packet: the three header bytes plus the value.
  if (request.type != ueiTypeBytes) return sendUEIPacket(request, bytes, 3);

  if (request.bytesLength > 0 && request.value.bytes == nullptr) return aErrParam;
  // A byte block goes out in as many packets as aUEI_BlockPacketCount gives, each built by its
  // number. Sending stops at the first packet that cannot be made or put.
  const size_t packets = aUEI_BlockPacketCount(request.bytesLength);
  for (size_t n = 0; n < packets; ++n) {
    std::unique_ptr<aPacket, PacketDeleter> packet(
        aUEI_CreateBlockPacket(request.address, bytes, request.value.bytes, request.bytesLength, n));
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(m_impl->linkHandle, packet.get());
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  // A byte block cannot carry a subindex, so it is refused before the link is checked.
  if (request.type == ueiTypeBytes) return aErrParam;
  if (!upOrResyncing()) return aErrConnection;
  if (!validAddress(request.address)) return aErrPacket;
  uint8_t bytes[aMAXPACKETBYTES] = {request.command, request.option, request.index, subindex};
  return sendUEIPacket(request, bytes, 4);
}

// Appends the request's value (of its type's width, most significant byte
// first) to the `length` header bytes and puts the packet on the link.
aErr Link::sendUEIPacket(const uei& request, uint8_t* bytes, uint8_t length) {
  switch (request.type) {
    case ueiTypeNone:
      break;
    case ueiTypeByte:
      bytes[length++] = request.value.byteVal;
      break;
    case ueiTypeShort:
      aUEI_StoreShort(bytes + length, int16_t(request.value.shortVal));
      length += 2;
      break;
    case ueiTypeInt:
      aUEI_StoreInt(bytes + length, int32_t(request.value.intVal));
      length += 4;
      break;
    default:
      return aErrParam;
  }
  // An int value after the four-byte subindex header gives eight data bytes.
  std::unique_ptr<aPacket, PacketDeleter> packet(aPacket_CreateWithData(request.address, length, bytes));
  if (!packet) return aErrResource;
  return aLink_PutPacket(m_impl->linkHandle, packet.get());
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(address, command, option, index, reply, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      ueiFilterProc filter) {
  if (!upOrResyncing()) return aErrConnection;
  if (!validAddress(address)) return aErrPacket;
  if (reply == nullptr || filter == nullptr) return aErrParam;
  // The record's address, command, option and index are filled in first, because the filter
  // matches against them. aErrNone also comes back for an error reply: the caller finds it in the
  // error bit of reply->index, with the code in value.byteVal.
  reply->address = address;
  reply->command = command;
  reply->option = option;
  reply->index = index;
  const uint32_t wait =
      reply->type == ueiTypeBytes && reply->bytesLength > kLongBlock ? kLongBlockWaitMs : kReplyWaitMs;
  std::unique_ptr<aPacket, PacketDeleter> packet(awaitFirst(filter, reply, wait));
  return packet ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
  // Needs a running link; unlike the send and receive calls, this one does not wait for a syncing
  // link.
  if (!isConnected()) return aErrConnection;
  if (!validAddress(address)) return aErrPacket;
  // The filter decodes into the record it is given; a scratch record keeps
  // the drained replies from being taken for anyone's answer.
  uei scratch;
  scratch.address = address;
  scratch.command = command;
  scratch.option = option;
  scratch.index = index;
  aLink_DrainPackets(m_impl->linkHandle, sUEIFilter, &scratch);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  if (m_impl->linkHandle == 0) return aErrConnection;
  return aLink_EnablePooledPackets(m_impl->linkHandle, enable);
}

aErr Link::getLinkSpecifier(linkSpec* spec) {
  if (spec == nullptr) return aErrParam;
  if (m_impl->spec == nullptr) return aErrNotFound;
  *spec = *m_impl->spec;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  // Refused while a handle exists. The copy is made before the old one goes, so a failed copy
  // keeps the old specifier.
  if (m_impl->linkHandle != 0) return aErrBusy;
  linkSpec* copy = aLinkSpec_Copy(&spec);
  if (copy == nullptr) return aErrMemory;
  if (m_impl->spec != nullptr) aLinkSpec_Destroy(&m_impl->spec);
  m_impl->spec = copy;
  return aErrNone;
}

aErr Link::getConfig(NimbexConfig* config) {
  if (config == nullptr) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(const NimbexConfig& config) {
  // The configuration stays fixed while a handle exists.
  if (m_impl->linkHandle != 0) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

// The name never changes after construction, so the pointer lasts as long as the Link.
const char* Link::getName() { return m_impl->name.c_str(); }

// Turns on the link's packet log, makes or remakes the logger for the live handle, enables it and
// writes a START text entry. path is used only when a logger is made, so a second call on the same
// handle keeps the first file.
aErr Link::enablePacketLog(const char* path) {
  if (m_impl->linkHandle == 0) return aErrConfiguration;
  if (path == nullptr) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(m_impl->linkHandle);
  if (err != aErrNone) return err;
  // After a reconnect the logger would read a handle that is gone; it is
  // made again for the live one (the file is appended to either way).
  if (m_impl->logger != nullptr && m_impl->loggerLink != m_impl->linkHandle) aLogger_Destroy(&m_impl->logger);
  if (m_impl->logger == nullptr) {
    m_impl->logger = aLogger_Create(m_impl->linkHandle, sPacketLogWriter, path);
    if (m_impl->logger == nullptr) return aErrIO;
    m_impl->loggerLink = m_impl->linkHandle;
  }
  err = aLogger_Enable(m_impl->logger);
  if (err != aErrNone) return err;
  static const char kStart[] = "START";
  // sizeof counts the terminator, and the writer stops at it.
  return aLink_PacketDebug_Write(m_impl->linkHandle, kLogText, sizeof kStart,
                                 reinterpret_cast<const uint8_t*>(kStart));
}

aErr Link::disablePacketLog() {
  // The link's log and the logger are both disabled, and the first error is the one returned.
  aErr err = aErrNone;
  if (m_impl->linkHandle != 0) err = aLink_PacketDebug_Disable(m_impl->linkHandle);
  if (m_impl->logger != nullptr) {
    const aErr stop = aLogger_Disable(m_impl->logger);
    if (err == aErrNone) err = stop;
  }
  return err;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  // Reads the cached value for the key built from the five parts.
  return m_impl->streams.value(aLinkStream_CreateKey(module, command, option, index, subindex), value);
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return aLinkStream_CreateKey(module, command, option, index, subindex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) { return aLinkStream_KeyElement(key, element); }

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  aLinkStream_TimestampParts(timestamp, high, low);
}

bool Link::isStreamPacket(const aPacket* packet) { return aLinkStream_IsStreamPacket(packet); }

aErr Link::getStreamPacketType(const aPacket* packet, uint8_t* type) {
  if (type == nullptr) return aErrParam;
  const uint8_t t = aLinkStream_PacketType(packet);
  if (t == aSTREAMPACKET_NONE) return aErrPacket;
  *type = t;
  return aErrNone;
}

bool Link::isSubindexType(uint8_t type) { return aLinkStream_IsSubindexType(type); }

bool Link::isStreamSample(const aPacket* packet) { return aLinkStream_IsSample(packet); }

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  return aLinkStream_GetSample(packet, timestamp, value, subindex);
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* reference) {
  // The module must be even, nonzero and not aSTREAM_ANY; enableStream comes through here with a
  // null callback and reference.
  if ((module & 1) != 0 || module == aSTREAM_ANY || module == 0) return aErrParam;
  if (!isConnected()) return aErrConnection;
  return m_impl->streams.subscribe(m_impl->linkHandle, module, command, option, index, enable, callback,
                                   reference);
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!isConnected()) return aErrConnection;
  return aLinkStreams::isStreaming(m_impl->linkHandle, module, state);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return aErrConnection;
  return m_impl->streams.status(aLinkStream_CreateKey(module, command, option, index, subindex), entries,
                                capacity, count);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
  return m_impl->streams.activeKeys(aLinkStream_CreateKey(module, command, option, index, subindex), lock);
}

uint64_t Link::droppedStreamCallbacks() const { return m_impl->streams.dropped(); }

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
  // Store slots and factory data need a running link; the library calls do the work with the live
  // handle.
  if (!isConnected()) return aErrConnection;
  return aStoreSlot_Capacity(m_impl->linkHandle, module, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
  if (!isConnected()) return aErrConnection;
  return aStoreSlot_Size(m_impl->linkHandle, module, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  return aStoreSlot_Load(m_impl->linkHandle, module, store, slot, data, length);
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
  if (!isConnected()) return aErrConnection;
  return aStoreSlot_Unload(m_impl->linkHandle, module, store, slot, buffer, capacity, length);
}

aErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* length) {
  if (!isConnected()) return aErrConnection;
  return aFactoryData_Get(m_impl->linkHandle, module, kind, buffer, capacity, length);
}

aErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  return aFactoryData_Set(m_impl->linkHandle, module, kind, data, length);
}

}  // namespace Quorvanta
}  // namespace Lumivard
