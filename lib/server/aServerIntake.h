// The link server's intake: what becomes of the frames its clients send,
// before anything reaches the module. A frame that holds one packet in wire
// form becomes a request in its client's queue (route commands are dropped);
// the packets of a byte-block write are collected and queued as one request;
// a stream-enable request subscribes its client to stream batches. Clients
// take turns, one request each (see server/aServerProtocol.h for the limits).
//
// No I/O and no clock: the broker feeds it the frames it receives and takes
// the requests it hands on. Thread safety: none; it belongs to the broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/aPacket.h"

struct aServerPacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using aServerPacket = std::unique_ptr<aPacket, aServerPacketDeleter>;

// A frame that holds exactly one packet in wire form (address, length,
// data), as a packet; null for anything else.
aServerPacket aServer_ParseClientFrame(const uint8_t* data, size_t size);
// A packet of a byte-block write that more packets follow.
bool aServer_IsBlockContinued(const aPacket* packet);
// Route commands and the packets of a byte-block write but its last get no
// reply from the module.
bool aServer_NeedsResponse(const aPacket* packet);

struct aServerJob {
  std::vector<std::vector<uint8_t>> frames;  // sent to the module back to back
  bool needsResponse = false;
};

class aServerIntake {
 public:
  enum class Outcome {
    Discarded,  // not a packet, or a route command
    Held,       // taken by a byte-block write (collected, or dropped with it)
    Queued,     // queued as a request
    Refused,    // the client's queue, or all queues, are full
  };
  // One frame from the client `identity`.
  Outcome take(const std::string& identity, const uint8_t* frame, size_t size);
  // The next request in turn and its client; false when none is queued.
  bool next(std::string* identity, aServerJob* job);
  // Forgets every queued request (open byte-block writes and subscriptions
  // stay).
  void flushQueues();

  size_t queued() const { return queued_; }
  size_t queuedFor(const std::string& identity) const;
  size_t openBlockWrites() const { return pools_.size(); }

  // Clients subscribed to stream batches, in the order they subscribed; the
  // broker removes those that are gone.
  std::vector<std::string> streaming;

 private:
  struct Pool {
    std::string identity;
    int countdown = 0;
    uint8_t lastSequence = 0;
    uint8_t address = 0;
    uint8_t header[3] = {};
    std::vector<std::vector<uint8_t>> packets;
  };
  bool pool(const std::string& identity, const std::vector<uint8_t>& frame, const aPacket* p);
  bool enqueue(const std::string& identity, aServerJob job);

  std::map<std::string, std::deque<aServerJob>> queues_;
  std::deque<std::string> turns_;
  size_t queued_ = 0;
  std::list<Pool> pools_;
};
