/*
 * Keeps log records back to back in a circular byte buffer, with head marking the oldest record
 * and used counting the bytes held, so the free space always starts at (head + used) modulo the
 * ring size. aPacketLog_Put evicts from the head until the new record fits and then writes it with
 * wrap-around. aPacketLog_Get reads and drops the oldest record, so records come out in the order
 * they were put.
 */
#include "link/aPacketDebug.h"

#include <new>
#include <vector>

struct aPacketLog {
  std::vector<uint8_t> ring;
  size_t head = 0;  // index of the oldest record's direction byte
  size_t used = 0;

  // Each offset is counted from the oldest record's first byte, so offset 1 is always that
  // record's length byte, even when the record wraps past the ring's end.
  uint8_t at(size_t offset) const { return ring[(head + offset) % ring.size()]; }
  // Must only be called while used is non-zero; otherwise it reads a stale length byte and used
  // underflows.
  void dropOldest() {
    const size_t record = 2u + at(1);
    head = (head + record) % ring.size();
    used -= record;
  }
};

aPacketLog* aPacketLog_Create(size_t size) {
  if (size == 0) return nullptr;
  try {
    auto* log = new aPacketLog;
    log->ring.assign(size, 0);
    return log;
  } catch (...) {
    return nullptr;
  }
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  if (log == nullptr || (bytes == nullptr && length != 0)) return aErrParam;
  // Refusing records of ring size or more means the eviction loop below always ends: once the log
  // is empty, the free space is the whole ring. For example, a 32-byte record in a 100-byte ring
  // holding 96 bytes drops one record and leaves 36 bytes free.
  if (length > 0xFF || length + 2u >= log->ring.size()) return aErrOverrun;
  const size_t record = length + 2u;
  while (log->ring.size() - log->used < record) log->dropOldest();
  size_t at = (log->head + log->used) % log->ring.size();
  auto push = [&](uint8_t b) {
    log->ring[at] = b;
    at = (at + 1) % log->ring.size();
  };
  push(direction);
  push(static_cast<uint8_t>(length));
  for (uint32_t i = 0; i < length; ++i) push(bytes[i]);
  log->used += record;
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, int32_t* direction, uint32_t* length, uint8_t* buffer) {
  if (log == nullptr || direction == nullptr || length == nullptr) return aErrParam;
  if (log->used == 0) return aErrNotFound;
  const uint32_t recordLength = log->at(1);
  // When the buffer is too small, the record stays in the log and only *length changes, so the
  // caller can retry with a bigger buffer.
  if (recordLength > *length || (buffer == nullptr && recordLength != 0)) {
    *length = recordLength;
    return aErrOverrun;
  }
  *direction = log->at(0);
  for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = log->at(2 + i);
  *length = recordLength;
  log->dropOldest();
  return aErrNone;
}

size_t aPacketLog_Used(const aPacketLog* log) { return log == nullptr ? 0 : log->used; }

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (log == nullptr || *log == nullptr) return aErrParam;
  delete *log;
  *log = nullptr;
  return aErrNone;
}
