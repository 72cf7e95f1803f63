/*
 * Turns client frames into requests for the broker. take parses a frame, drops route commands and
 * subscribes stream-enable senders. It then lets pool claim byte-block write packets before
 * anything is queued singly. Whole writes and single packets go through enqueue into per-client
 * deques, and turns_ lists each client with queued work once, so next serves clients round-robin,
 * one job per turn. queued_ is the total across all queues.
 */
#include "server/aServerIntake.h"

#include <algorithm>
#include <cstring>

#include "link/aProtocol.h"
#include "link/aUEI.h"
#include "server/aServerProtocol.h"

aServerPacket aServer_ParseClientFrame(const uint8_t* data, size_t size) {
  if (data == nullptr || size < aSERVER_MIN_CLIENT_FRAME || size > aSERVER_MAX_CLIENT_FRAME) return nullptr;
  // data[1] is the length byte: {4, 3, 0x17, 1, 2} has size 5 = 3 + 2 and is kept; {4, 5, 0x17, 1}
  // is refused.
  if (size_t(data[1]) + 2 != size) return nullptr;
  return aServerPacket(aPacket_CreateWithData(data[0], data[1], data + 2));
}

bool aServer_IsBlockContinued(const aPacket* p) {
  return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p) != 0;
}

bool aServer_NeedsResponse(const aPacket* p) {
  return p->address != aPROTOCOL_ROUTE_ADDRESS && !aServer_IsBlockContinued(p);
}

aServerIntake::Outcome aServerIntake::take(const std::string& identity, const uint8_t* data, size_t size) {
  const aServerPacket packet = aServer_ParseClientFrame(data, size);
  if (!packet) return Outcome::Discarded;
  const aPacket* p = packet.get();
  // Clients may not move the module's route.
  if (p->address == aPROTOCOL_ROUTE_ADDRESS) return Outcome::Discarded;
  // A client is listed once, and only while fewer than aSERVER_MAX_STREAMING are listed; the
  // request itself still goes on to the module.
  if (p->dataSize == aSERVER_STREAM_ENABLE_LENGTH && p->data[0] == aSERVER_STREAM_ENABLE_COMMAND &&
      p->data[1] == aSERVER_STREAM_ENABLE_OPTION &&
      std::find(streaming.begin(), streaming.end(), identity) == streaming.end() &&
      streaming.size() < aSERVER_MAX_STREAMING) {
    streaming.push_back(identity);
  }
  std::vector<uint8_t> frame(data, data + size);
  if (pool(identity, frame, p)) return Outcome::Held;
  // A packet that announces more to follow but was not taken by a pool is queued without waiting
  // for a reply.
  return enqueue(identity, aServerJob{{std::move(frame)}, aServer_NeedsResponse(p)}) ? Outcome::Queued
                                                                                     : Outcome::Refused;
}

bool aServerIntake::enqueue(const std::string& identity, aServerJob job) {
  // Checked before queues_[identity], so a refusal at the global limit creates no empty queue
  // entry.
  if (queued_ >= aSERVER_MAX_QUEUED) return false;
  auto& q = queues_[identity];
  if (q.size() >= aSERVER_MAX_QUEUED_PER_CLIENT) return false;  // the client times out
  // A client joins turns_ only when its queue goes from empty to one job, so it is listed at most
  // once.
  if (q.empty()) turns_.push_back(identity);
  q.push_back(std::move(job));
  ++queued_;
  return true;
}

// True when the frame belongs to a byte-block write: the first packet of a
// new one, or the next of the client's open one. A write whose sequence
// breaks (or grows too long) is dropped whole: the module must not get half
// of it. Every packet counts down every open write.
bool aServerIntake::pool(const std::string& identity, const std::vector<uint8_t>& frame, const aPacket* p) {
  // Each frame from any client ages every open write; one at zero is erased on the next call.
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (it->countdown <= 0) {
      it = pools_.erase(it);
    } else {
      --it->countdown;
      ++it;
    }
  }
  if (!aUEI_isUEIPayload(p) || p->dataSize < 4) return false;
  const uint8_t sequence = aUEI_getBytesSequence(p);
  auto it = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& q) { return q.identity == identity; });
  if (it != pools_.end()) {
    // Another request of the same client in between the block's packets.
    if (p->address != it->address || std::memcmp(p->data, it->header, 3) != 0) return false;
    // Sequences wrap at 7 bits (127 is followed by 0). Returning true swallows the breaking packet
    // too.
    if (sequence != ((it->lastSequence + 1) & 0x7F) || it->packets.size() >= aSERVER_MAX_POOL_PACKETS) {
      pools_.erase(it);
      return true;
    }
    it->packets.push_back(frame);
    if (aServer_IsBlockContinued(p)) {
      it->lastSequence = sequence;
      return true;
    }
    // If enqueue refuses, the collected write is lost and the client gets no reply.
    enqueue(identity, aServerJob{std::move(it->packets), true});
    pools_.erase(it);
    return true;
  }
  // Only a full packet with more to follow and sequence 0 opens a write.
  if (p->dataSize != aMAXPACKETBYTES || !aServer_IsBlockContinued(p) || sequence != 0) return false;
  if (pools_.size() >= aSERVER_MAX_POOLS) return true;  // dropped: too many writes open
  Pool fresh;
  fresh.identity = identity;
  fresh.countdown = aSERVER_POOL_COUNTDOWN;
  fresh.address = p->address;
  std::memcpy(fresh.header, p->data, 3);
  fresh.packets.push_back(frame);
  pools_.push_back(std::move(fresh));
  return true;
}

bool aServerIntake::next(std::string* identity, aServerJob* job) {
  while (!turns_.empty()) {
    std::string who = std::move(turns_.front());
    turns_.pop_front();
    auto it = queues_.find(who);
    if (it == queues_.end() || it->second.empty()) continue;
    *job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    // Example: A holds 2 jobs, B 1, turns A,B: A is served, then B, then A again.
    if (it->second.empty()) {
      queues_.erase(it);
    } else {
      turns_.push_back(who);
    }
    *identity = std::move(who);
    return true;
  }
  return false;
}

void aServerIntake::flushQueues() {
  queues_.clear();
  turns_.clear();
  queued_ = 0;
}

size_t aServerIntake::queuedFor(const std::string& identity) const {
  const auto it = queues_.find(identity);
  return it == queues_.end() ? 0 : it->second.size();
}
