// The two recovery procedures on an LPC boot ROM: reading the chip's device
// serial number (its fingerprint), and writing a whole firmware into flash.
// Both open and close their own port; the ROM stays synchronised between
// them, so the second must run at the line rate of the first.
//
// User messages go to the display passed in; details to the log. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"

namespace lpc {

// Bytes per flash write step, and the last sector erased as a whole.
constexpr uint32_t FLASH_STEP = 4096;
constexpr uint32_t LAST_SECTOR = 29;

// Synchronises with the boot ROM on `port` at `baud` and reads its device
// serial number in the order the ROM sends it. False (`words` untouched)
// when the port is not a serial device or nothing sensible answers.
bool ReadFingerprint(const std::string& port, uint32_t baud, uint32_t (&words)[4]);

// One block of firmware: its flash address and payload, not owned (the
// caller's image outlives the call).
struct FirmwareBlock {
  uint32_t address = 0;
  const uint8_t* payload = nullptr;
  uint32_t size = 0;
};

// Unlocks, prepares and erases sectors 0 to LAST_SECTOR of the ROM on
// `port` (synchronised by ReadFingerprint at the same `baud`), writes the
// blocks in order and starts the firmware at address 0. Each block is
// written in steps of FLASH_STEP bytes through RAM, each step prepared and
// copied into its own sectors; a step that is not a whole number of words is
// filled up with 0xFF (erased flash). A block of 4 payload bytes ends the
// transfer. `source` only names the image in the log.
//
// False on any failure, the flash then partly written. Also false when the
// ROM does not take echo back at the end: it has then not taken the last
// commands for certain, and the firmware is not started.
bool FlashFirmware(UpdaterDisplayInterface& display, const std::vector<FirmwareBlock>& blocks,
                   const std::string& port, uint32_t baud, const std::string& source);

}  // namespace lpc
