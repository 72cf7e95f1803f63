/*
 * Implements each system-entity operation as a one-line forward to the EntityClass UEI helpers,
 * with a fixed option number per operation. init binds the entity to command 3 at the given index.
 * The macros below generate the getters, setters and calls from a table of option numbers, and a
 * getter and setter that share a number (router 2, boot slot 6) read and write the same module
 * value. Signed readings are fetched as raw 32-bit words and reinterpreted. The byte-block options
 * (31 and 32) go through the byte helpers, with word counts converted to byte lengths.
 */
#include "objects/SystemClass.h"

namespace Lumivard {
namespace Quorvanta {

namespace {
constexpr uint8_t kSystemCommand = 3;
// Bytes per 32-bit word in the power-behavior block: 3 words travel as 12 bytes, and 12 bytes
// received come back as 3 words.
constexpr size_t kWordSize = 4;
}  // namespace

void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, kSystemCommand, index); }

// Each macro expands to one member definition, so the table below holds one line per operation,
// and the number in each line is the option sent to the module.
#define QV_GET8(name, option) \
  aErr SystemClass::name(uint8_t* value) { return getUEI8(option, value); }
#define QV_SET8(name, option) \
  aErr SystemClass::name(uint8_t value) { return setUEI8(option, value); }
#define QV_GET32(name, option) \
  aErr SystemClass::name(uint32_t* value) { return getUEI32(option, value); }
#define QV_SET32(name, option) \
  aErr SystemClass::name(uint32_t value) { return setUEI32(option, value); }
// The null check sits here because the helper only ever sees the local raw word. The output is
// written on aErrNone or aErrStreamStale and left alone otherwise. The cast keeps all 32 bits, so
// 0xF0001717 reads back as a negative number.
#define QV_GETS32(name, option)                                  \
  aErr SystemClass::name(int32_t* value) {                       \
    if (value == nullptr) return aErrParam;                      \
    uint32_t raw = 0;                                            \
    const aErr err = getUEI32(option, &raw);                     \
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw); \
    return err;                                                  \
  }
#define QV_CALL(name, option) \
  aErr SystemClass::name() { return callUEI(option); }

QV_GET8(getModule, 1)
QV_SET8(setRouter, 2)
QV_GET8(getRouter, 2)
QV_SET8(setHBInterval, 3)
QV_GET8(getHBInterval, 3)
QV_GET8(getLED, 4)
QV_SET8(setBootSlot, 6)
QV_GET8(getBootSlot, 6)
QV_GET32(getVersion, 7)
QV_GET8(getModel, 8)
QV_GET32(getSerialNumber, 9)
QV_CALL(save, 10)
QV_CALL(reset, 11)
QV_GET32(getInputVoltage, 12)
QV_GET8(getModuleHardwareOffset, 13)
QV_GET8(getModuleBaseAddress, 14)
QV_SET8(setModuleSoftwareOffset, 15)
QV_GET8(getModuleSoftwareOffset, 15)
QV_GET8(getRouterAddressSetting, 16)
QV_SET8(routeToMe, 20)
QV_GET32(getInputCurrent, 21)
QV_GET32(getUptime, 22)
QV_GETS32(getMaximumTemperature, 23)
QV_CALL(logEvents, 24)
QV_GETS32(getUnregulatedVoltage, 25)
QV_GETS32(getUnregulatedCurrent, 26)
QV_GETS32(getTemperature, 27)
QV_GETS32(getMinimumTemperature, 28)
QV_GET8(getInputPowerSource, 29)
QV_SET8(setInputPowerBehavior, 30)
QV_GET8(getInputPowerBehavior, 30)
QV_GET32(getPowerLimit, 33)
QV_SET32(setPowerLimitMax, 34)
QV_GET32(getPowerLimitMax, 34)
QV_GET32(getPowerLimitState, 35)
QV_CALL(resetEntityToFactoryDefaults, 36)
QV_CALL(resetDeviceToFactoryDefaults, 37)
QV_SET8(setLinkInterface, 38)
QV_GET8(getLinkInterface, 38)
QV_GET32(getHardwareVersion, 40)
QV_GET32(getErrors, 41)
QV_SET8(setLEDMaxBrightness, 42)
QV_GET8(getLEDMaxBrightness, 42)
QV_GET32(getBuild, 43)
QV_GET32(getProtocolFeatures, 45)

aErr SystemClass::setLED(uint8_t on) { return setUEI8(4, on != 0 ? 1 : 0); }

// A null array is accepted only with count 0, which sends an empty block. The words go out in host
// memory order, count times four bytes long.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  if (words == nullptr && count > 0) return aErrParam;
  return setUEIBytes(31, reinterpret_cast<const uint8_t*>(words), count * kWordSize);
}

// Capacity 0 is refused before anything is sent. count is written even when err reports a failure,
// and a trailing partial word is dropped: 10 bytes received give count 2.
aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  if (words == nullptr || count == nullptr || capacity == 0) return aErrParam;
  size_t received = 0;
  const aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(words), capacity * kWordSize, &received);
  *count = received / kWordSize;
  return err;
}

// The name is a length-counted byte string; nothing here adds or expects a terminator.
aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(32, name, length); }

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* received) {
  return getUEIBytes(32, buffer, capacity, received);
}

}  // namespace Quorvanta
}  // namespace Lumivard
