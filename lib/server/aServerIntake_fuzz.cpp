// Client frames reach the link server from any process that connects: the
// input is a run of frames from up to 64 clients with the broker taking
// requests in between (its first 512 bytes: longer runs cost time and reach
// nothing new). Whatever arrives, the queues keep their limits, every request
// handed on is made of whole packets that come back out of their own wire
// form unchanged, no route command gets through, and a byte-block write
// goes on whole, in sequence, or not at all.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/aProtocol.h"
#include "link/aUEI.h"
#include "server/aServerIntake.h"
#include "server/aServerProtocol.h"

namespace {

void check(const aServerJob& job) {
  if (job.frames.empty()) abort();
  std::vector<aServerPacket> packets;
  for (const auto& frame : job.frames) {
    aServerPacket p = aServer_ParseClientFrame(frame.data(), frame.size());
    if (!p || p->address == aPROTOCOL_ROUTE_ADDRESS) abort();
    uint8_t wire[aMAXPACKETWIREBYTES];
    const size_t length = aPacket_WireForm(p.get(), wire);
    if (length != frame.size() || std::memcmp(wire, frame.data(), length) != 0) abort();
    packets.push_back(std::move(p));
  }
  if (packets.size() == 1) {
    if (job.needsResponse != aServer_NeedsResponse(packets[0].get())) abort();
    return;
  }
  // A collected write: one module, one header, sequence 0, 1, 2... and only
  // its last packet without more to follow.
  if (!job.needsResponse) abort();
  for (size_t i = 0; i < packets.size(); ++i) {
    const aPacket* p = packets[i].get();
    if (p->address != packets[0]->address || std::memcmp(p->data, packets[0]->data, 3) != 0) abort();
    if (aUEI_getBytesSequence(p) != (i & 0x7F)) abort();
    if (aServer_IsBlockContinued(p) != (i + 1 < packets.size())) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  size = std::min<size_t>(size, 512);
  aServerIntake intake;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = bytes[at];
    // Bits 2 and 3 choose what happens, the others the client (an identity
    // may hold any bytes, zero too).
    const std::string client(1, char((op & 3) | (op >> 4) << 2));
    if ((op & 0x0C) == 0) {
      // The broker hands on a request.
      std::string who;
      aServerJob job;
      const size_t before = intake.queued();
      if (intake.next(&who, &job)) {
        check(job);
        if (intake.queued() + 1 != before) abort();
      } else if (before != 0) {
        abort();
      }
      at += 1;
      continue;
    }
    if (op == 0xFF) {
      intake.flushQueues();
      if (intake.queued() != 0) abort();
      at += 1;
      continue;
    }
    const size_t length = std::min<size_t>(bytes[at + 1] % 34, size - at - 2);
    intake.take(client, bytes + at + 2, length);
    at += 2 + length;
    if (intake.queued() > aSERVER_MAX_QUEUED || intake.queuedFor(client) > aSERVER_MAX_QUEUED_PER_CLIENT ||
        intake.openBlockWrites() > aSERVER_MAX_POOLS || intake.streaming.size() > aSERVER_MAX_STREAMING)
      abort();
  }
  std::string who;
  aServerJob job;
  size_t left = intake.queued();
  while (intake.next(&who, &job)) {
    check(job);
    --left;
  }
  if (left != 0 || intake.queued() != 0) abort();
  return 0;
}
