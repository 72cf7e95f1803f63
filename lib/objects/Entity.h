// One entity of a module (a command byte and an entity index), reached with
// UEI requests through the module's link.
//
// Ownership: an entity does not own its Module; the Module must outlive every
// entity bound to it. Threads: one thread at a time per Module and its
// entities (several entities of one link may wait on different threads).
//
// Errors (every operation returns an aErr): aErrResource when the entity has
// no module or the module no link; aErrParam for null outputs; the link's
// errors (aErrConnection, aErrPacket, aErrTimeout); a module's error reply
// gives the module's code. A reply of another size than the request asks
// for gives aErrSize. Value outputs are written on aErrNone and on
// aErrStreamStale (a cached stream value that was read before).
#pragma once

#include <cstddef>
#include <cstdint>

#include "objects/Link.h"
#include "platform/aError.h"

namespace Lumivard {
namespace Quorvanta {

class Module;

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw exchange with the entity's module.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

  // The record's type and value say what the request carries; the reply is
  // decoded into the record. A get is answered from the link's stream value
  // cache when it holds the value.
  aErr getUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  aErr callUEI(uint8_t option);

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

  // Byte blocks: sent in packets of up to 24 bytes; a read fills at most
  // capacity bytes (more gives aErrMemory) and reports what arrived.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
  // count / unitSize into *count; 1 (count unchanged) when it is not a whole
  // number of units; aErrParam for a null count or a unit size of 0.
  static aErr getUEIBytesCheck(size_t* count, size_t unitSize);

  // Waits 1000 ms for a reply for this option that nobody asked for (sends
  // nothing). `reserved` is not used.
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t reserved = 0);
  // Drops queued replies for this entity and option.
  aErr drainUEI(uint8_t option);

  // Streams of this entity (Link::registerStreamCallback and friends with the
  // entity's module address, command and index): one option (255: every
  // option) with a callback, every option without one, and the cached values
  // of every option and subindex. aErrResource without module or link.
  aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* reference);
  aErr setStreamEnabled(bool enable);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

 protected:
  struct record;
  record* m_record;

 private:
  aErr linkOf(Link** link, uint8_t* address);
  aErr exchange(uint8_t option, uei* record, bool get, const uint8_t* subindex, bool useCache);
  template <typename T>
  aErr getValue(uint8_t option, const uint8_t* subindex, uint32_t type, T* value);
  aErr setValue(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value);
};

}  // namespace Quorvanta
}  // namespace Lumivard
