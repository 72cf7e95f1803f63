// The system entity of a module (command 3): address, router, version,
// model, serial number, power and housekeeping options.
//
// Each operation is one UEI exchange through EntityClass and returns its
// aErr (aErrResource without module or link, aErrParam for null outputs, the
// link's errors, or the module's error code). Lifetime and threads as for
// EntityClass: the Module must outlive the entity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objects/Entity.h"

namespace Lumivard {
namespace Quorvanta {

class Module;

class SystemClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* address);
  aErr setRouter(uint8_t address);
  aErr getRouter(uint8_t* address);
  aErr setHBInterval(uint8_t interval);
  aErr getHBInterval(uint8_t* interval);
  // Any non-zero value switches the LED on (sent as 1).
  aErr setLED(uint8_t on);
  aErr getLED(uint8_t* on);
  aErr setBootSlot(uint8_t slot);
  aErr getBootSlot(uint8_t* slot);
  aErr getVersion(uint32_t* version);
  aErr getModel(uint8_t* model);
  aErr getSerialNumber(uint32_t* serial);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* microvolts);
  aErr getModuleHardwareOffset(uint8_t* offset);
  aErr getModuleBaseAddress(uint8_t* address);
  aErr setModuleSoftwareOffset(uint8_t offset);
  aErr getModuleSoftwareOffset(uint8_t* offset);
  aErr getRouterAddressSetting(uint8_t* address);
  aErr routeToMe(uint8_t enable);
  aErr getInputCurrent(uint32_t* microamps);
  aErr getUptime(uint32_t* seconds);
  aErr getMaximumTemperature(int32_t* temperature);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* microvolts);
  aErr getUnregulatedCurrent(int32_t* microamps);
  aErr getTemperature(int32_t* temperature);
  aErr getMinimumTemperature(int32_t* temperature);
  aErr getInputPowerSource(uint8_t* source);
  aErr setInputPowerBehavior(uint8_t behavior);
  aErr getInputPowerBehavior(uint8_t* behavior);
  // 32-bit words travel as the raw bytes of the array; the get reports how
  // many whole words arrived (at most capacity).
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  aErr setName(const uint8_t* name, size_t length);
  aErr getName(uint8_t* buffer, size_t capacity, size_t* received);
  aErr getPowerLimit(uint32_t* limit);
  aErr setPowerLimitMax(uint32_t limit);
  aErr getPowerLimitMax(uint32_t* limit);
  aErr getPowerLimitState(uint32_t* state);
  aErr resetEntityToFactoryDefaults();
  aErr resetDeviceToFactoryDefaults();
  aErr setLinkInterface(uint8_t linkInterface);
  aErr getLinkInterface(uint8_t* linkInterface);
  aErr getHardwareVersion(uint32_t* version);
  aErr getErrors(uint32_t* errors);
  aErr setLEDMaxBrightness(uint8_t brightness);
  aErr getLEDMaxBrightness(uint8_t* brightness);
  aErr getBuild(uint32_t* build);
  // Bit 31: the module accepts pooled packets.
  aErr getProtocolFeatures(uint32_t* features);
};

}  // namespace Quorvanta
}  // namespace Lumivard
