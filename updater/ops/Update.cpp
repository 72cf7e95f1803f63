/*
 * Update_Firmware reports itself unavailable and returns false.
 */
#include "ops/Unavailable.h"
#include "ops/Updater.h"

bool Updater::Update_Firmware(uint32_t, uint32_t, std::string, uint8_t, uint32_t, bool) {
  _report_unavailable(display, "Update_Firmware");
  return false;
}
