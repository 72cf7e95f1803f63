/*
 * Maps a model code to its product name through a fixed table indexed by code. Codes past the end
 * or at an empty slot read as "Unknown".
 */
#include "platform/aDefs.h"

#include <iterator>

namespace {

// Indexed by model code; null where the code names no product.
constexpr const char* kModelNames[] = {
    nullptr,        nullptr,       nullptr,       nullptr,
    "QVHub8",       // 4
    "QVRelay4",     // 5
    nullptr,        nullptr,       nullptr,       nullptr,   nullptr, nullptr, nullptr,
    "QVUSBHub3",    // 13
    "QVEtherHub",   // 14
    "QVPowerHub",   // 15
    "QVRouter",     // 16
    "QVSensor6",    // 17
    "QVServo8",     // 18
    "QVDigitalIO",  // 19
    "QVAnalog4",    // 20
    "QVThermo2",    // 21
    "QVStepper2",   // 22
    "QVSerial4",    // 23
    "QVCanBridge",  // 24
    "QVRelay16",    // 25
    "QVGateway",    // 26
    "QVControl",    // 27
};

}  // namespace

const char* aDefs_GetModelName(unsigned model) {
  // The bound check runs before the slot is read, so 28 or 0xFFFFFFFF never index past the
  // 28-entry table.
  if (model >= std::size(kModelNames) || kModelNames[model] == nullptr) return "Unknown";
  return kModelNames[model];
}
