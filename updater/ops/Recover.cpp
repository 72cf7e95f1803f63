/*
 * Recovery and fingerprint reading report themselves unavailable and return false; only the
 * fingerprint printer does work, writing the four words as eight-digit uppercase hex inside
 * brackets.
 */
#include "app/CLI_Display.h"
#include "ops/Unavailable.h"
#include "ops/Updater.h"

bool Updater::Get_Fingerprint(Fingerprint&, std::string, uint32_t, std::string, uint32_t, bool) {
  _report_unavailable(display, "Get_Fingerprint");
  return false;
}

bool Updater::Recover_Firmware(std::string, uint32_t, uint32_t, uint32_t, std::string, bool) {
  _report_unavailable(display, "Recover_Firmware");
  return false;
}

void _display_fingerprint(CLI_Display& display, Fingerprint& fp) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fp.word[0], fp.word[1],
                  fp.word[2], fp.word[3]);
}
