/*
 * Binds one command and entity index of a Module and speaks UEI with it over the module's link.
 * init only stores the module, command and index in a private record. Each operation calls linkOf
 * to look up the link and module address at that moment. Gets first try the link's stream value
 * cache. Otherwise exchange stamps the record's header fields, sends it, clears the record's
 * value, waits for the reply that matches the request, and turns an error-flagged reply into the
 * module's code. The typed getters and setters funnel through getValue and setValue, and
 * getUEIBytes gathers a block from a run of continuation packets.
 */
#include "objects/Entity.h"

#include "link/aUEI.h"
#include "objects/Module.h"

namespace Lumivard {
namespace Quorvanta {

// A record with a null module makes every operation fail with aErrResource until init is called.
struct EntityClass::record {
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : m_record(new record) {}

EntityClass::~EntityClass() { delete m_record; }

// Only stores the values, so calling it again rebinds the entity. Nothing is checked.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_record->module = module;
  m_record->command = command;
  m_record->index = index;
}

uint8_t EntityClass::getIndex() const { return m_record->index; }

// When the module has no link, *link has already been set to null before aErrResource is returned.
aErr EntityClass::linkOf(Link** link, uint8_t* address) {
  if (m_record->module == nullptr) return aErrResource;
  *link = m_record->module->getLink();
  if (*link == nullptr) return aErrResource;
  *address = m_record->module->getModuleAddress();
  return aErrNone;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  return link->sendPacket(address, command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  return link->receivePacket(address, match, length, buffer);
}

// get: option | 0x40, reply on the plain option; set: option | 0x80, reply on
// option | 0xC0. The request's index carries the host bit, the reply's not.
aErr EntityClass::exchange(uint8_t option, uei* u, bool get, const uint8_t* subindex, bool useCache) {
  // A null record is refused before the link is looked up.
  if (u == nullptr) return aErrParam;
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  // The flag bits are stripped, so the cache key and the expected reply are built from the bare
  // option.
  const uint8_t plain = option & aUEI_OPTIONMASK;
  if (get && useCache) {
    // A byte-typed record's value serves as the subindex for the cache lookup; any other type uses
    // subindex 0.
    const uint8_t sub = u->type == ueiTypeByte ? u->value.byteVal : 0;
    uint32_t cached = 0;
    const aErr cache = link->getStreamValue(address, m_record->command, plain, m_record->index, sub, &cached);
    // aErrNotFound alone means the value is not cached. Every other result, aErrStreamStale
    // included, ends the call here, with the cached value stored as an int.
    if (cache != aErrNotFound) {
      u->value.intVal = cached;
      u->type = ueiTypeInt;
      return cache;
    }
  }
  u->address = address;
  u->command = m_record->command;
  u->option = uint8_t(plain | (get ? aUEI_GET : aUEI_SET));
  u->index = uint8_t(m_record->index | aUEI_HOST);
  // When a subindex is given it is sent with the request as well as the record's value.
  aErr err = subindex != nullptr ? link->sendUEI(*u, *subindex) : link->sendUEI(*u);
  if (err != aErrNone) return err;
  // Only the reply may give the record a value: a reply of an unusual length
  // must not leave the request's value looking like an answer.
  if (u->type != ueiTypeBytes) {
    u->type = ueiTypeNone;
    u->value.intVal = 0;
  }
  // A get expects the bare option and a set expects the option with both flag bits. For example, a
  // set of option 10 is answered on 0xCA, and a reply on 0x0A does not complete it.
  err = link->receiveUEI(address, m_record->command, get ? plain : uint8_t(plain | aUEI_GET | aUEI_SET),
                         m_record->index, u);
  if (err != aErrNone) return err;
  // An error reply whose code is zero becomes aErrUnknown, so an error reply never reads as
  // success.
  if (u->index & aUEI_ERROR) return u->value.byteVal == aErrNone ? aErrUnknown : aErr(u->value.byteVal);
  return aErrNone;
}

// Only getUEI consults the cache; sets always go to the module.
aErr EntityClass::getUEI(uint8_t option, uei* u) { return exchange(option, u, true, nullptr, true); }

aErr EntityClass::setUEI(uint8_t option, uei* u) { return exchange(option, u, false, nullptr, false); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u) {
  return exchange(option, u, false, &subindex, false);
}

// A set carrying a default-constructed record. It completes only on a set-shaped reply.
aErr EntityClass::callUEI(uint8_t option) {
  uei u;
  return setUEI(option, &u);
}

template <typename T>
aErr EntityClass::getValue(uint8_t option, const uint8_t* subindex, uint32_t type, T* value) {
  if (value == nullptr) return aErrParam;
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  // A cached stream value is 32 bits wide whatever the width asked for.
  uint32_t cached = 0;
  // The cache lookup uses the bare option and the subindex argument (0 without one). On a hit the
  // 32-bit value is narrowed to T.
  const aErr cache = link->getStreamValue(address, m_record->command, option & aUEI_OPTIONMASK,
                                          m_record->index, subindex != nullptr ? *subindex : 0, &cached);
  if (cache != aErrNotFound) {
    // For results other than aErrNone and aErrStreamStale, *value is left untouched.
    if (cache == aErrNone || cache == aErrStreamStale) *value = T(cached);
    return cache;
  }
  uei u;
  // The subindex travels as the record's byte value, which exchange sends along with the get.
  if (subindex != nullptr) {
    u.type = ueiTypeByte;
    u.value.byteVal = *subindex;
  }
  // useCache is false because the cache was already checked above with the right subindex.
  const aErr err = exchange(option, &u, true, nullptr, false);
  if (err != aErrNone) return err;
  // The reply's type must match the width asked for. For example, an 8-bit reply to getUEI32 gives
  // aErrSize.
  if (u.type == ueiTypeInt && type == ueiTypeInt) {
    *value = T(u.value.intVal);
  } else if (u.type != type) {
    return aErrSize;
  } else if (type == ueiTypeByte) {
    *value = T(u.value.byteVal);
  } else {
    *value = T(u.value.shortVal);
  }
  return aErrNone;
}

// Each width picks the reply type that getValue will accept.
aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return getValue(option, nullptr, ueiTypeByte, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return getValue(option, nullptr, ueiTypeShort, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return getValue(option, nullptr, ueiTypeInt, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return getValue(option, &subindex, ueiTypeByte, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return getValue(option, &subindex, ueiTypeShort, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return getValue(option, &subindex, ueiTypeInt, value);
}

aErr EntityClass::setValue(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value) {
  uei u;
  u.type = type;
  // The value is narrowed to the width, so setUEI16 with 0x12345 sends 0x2345.
  if (type == ueiTypeByte) {
    u.value.byteVal = uint8_t(value);
  } else if (type == ueiTypeShort) {
    u.value.shortVal = uint16_t(value);
  } else {
    u.value.intVal = value;
  }
  return subindex != nullptr ? setUEI(option, *subindex, &u) : setUEI(option, &u);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) { return setValue(option, nullptr, ueiTypeByte, value); }
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  return setValue(option, nullptr, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) { return setValue(option, nullptr, ueiTypeInt, value); }
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return setValue(option, &subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return setValue(option, &subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return setValue(option, &subindex, ueiTypeInt, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // A null pointer is allowed only with a length of 0, which sends an empty block.
  if (data == nullptr && length > 0) return aErrParam;
  uei u;
  u.type = ueiTypeBytes;
  u.value.bytes = const_cast<uint8_t*>(data);
  u.bytesLength = length;
  return setUEI(option, &u);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  // A zero capacity is refused as well, so there is always room for at least one byte.
  if (buffer == nullptr || received == nullptr || capacity == 0) return aErrParam;
  *received = 0;
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  const uint8_t plain = option & aUEI_OPTIONMASK;
  uei u;
  u.address = address;
  u.command = m_record->command;
  u.option = uint8_t(plain | aUEI_GET);
  u.index = uint8_t(m_record->index | aUEI_HOST);
  // The get carries no value; the block comes back as one or more replies.
  if (aErr err = link->sendUEI(u); err != aErrNone) return err;
  // unloaded counts the bytes stored in buffer so far, across every packet.
  uint64_t unloaded = 0;
  u.type = ueiTypeBytes;
  u.value.bytes = buffer;
  u.bytesLength = capacity;
  u.bytesUnloaded = &unloaded;
  u.expectedSequence = 0;
  do {
    const aErr err = link->receiveUEI(address, m_record->command, plain, m_record->index, &u, sUEIBytesFilter);
    *received = size_t(unloaded);
    if (err != aErrNone) return err;
    if (u.index & aUEI_ERROR) return u.value.byteVal == aErrNone ? aErrUnknown : aErr(u.value.byteVal);
  } while (u.continueFlag);
  return aErrNone;
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
  if (count == nullptr || unitSize == 0) return aErrParam;
  // For example, a count of 12 with unit 4 becomes 3. A count of 13 returns aErrMemory and leaves
  // the count at 13.
  if (*count % unitSize != 0) return aErrMemory;  // 1: not a whole number of units
  *count /= unitSize;
  return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  if (value == nullptr) return aErrParam;
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  uei u;
  // Sends nothing, and matches the option exactly as given, with no masking.
  const aErr err = link->receiveUEI(address, m_record->command, option, m_record->index, &u);
  if (err != aErrNone) return err;
  if (u.index & aUEI_ERROR) return u.value.byteVal == aErrNone ? aErrUnknown : aErr(u.value.byteVal);
  // Only a 32-bit reply is accepted.
  if (u.type != ueiTypeInt) return aErrSize;
  *value = u.value.intVal;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  // The option is matched as given, so dropping a set's reply needs the reply's flag bits (the
  // tests pass 32 | 0xC0).
  return link->dropMatchingUEIPackets(address, m_record->command, option, m_record->index);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* reference) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  return link->registerStreamCallback(address, m_record->command, option, m_record->index, enable, callback,
                                      reference);
}

aErr EntityClass::setStreamEnabled(bool enable) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  // aSTREAM_ANY stands in for the option here, so every option of this entity is switched
  // together.
  return link->enableStream(address, m_record->command, aSTREAM_ANY, m_record->index, enable);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = nullptr;
  uint8_t address = 0;
  if (aErr err = linkOf(&link, &address); err != aErrNone) return err;
  // aSTREAM_ANY is passed for both the option and the subindex, so entries for all of them are
  // returned.
  return link->getStreamStatus(address, m_record->command, aSTREAM_ANY, m_record->index, aSTREAM_ANY, entries,
                               capacity, count);
}

}  // namespace Quorvanta
}  // namespace Lumivard
