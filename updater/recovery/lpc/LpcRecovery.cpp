/*
 * Drives the LPC17xx boot ROM through NXPSerialClass to read the device ID and to flash a firmware
 * image. ReadFingerprint connects, synchronises and reads four ID words; FlashFirmware then
 * reconnects without synchronising, erases every sector and writes each block in steps of at most
 * FLASH_STEP bytes. Each step goes to a RAM staging area, its sectors are prepared, and the ROM
 * copies it into flash. Echo is off during the transfers and back on before the device is started
 * from address 0; every failure is logged and ends with false.
 */
#include "recovery/lpc/LpcRecovery.h"

#include <cstring>

#include "cli/Log.h"
#include "recovery/lpc/NXPSerial.h"

namespace lpc {

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Opens the port without a new synchronisation (the ROM is still in command
// mode from the fingerprint step, and would not answer a second autobaud),
// then unlocks, prepares and erases the whole flash.
bool EraseAll(NXPSerialClass& isp, const std::string& port, uint32_t baud) {
  if (isp.Connect(port.c_str(), baud) != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not connect to %s\n", port.c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (isp.Unlock() != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not unlock\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  // The same sector range is prepared and then erased, in that order, from sector 0 through
  // LAST_SECTOR.
  if (isp.Prepare(0, LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not prepare\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (isp.Erase(0, LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not erase\n");
    return false;
  }
  return true;
}

// One step: n payload bytes through RAM into flash at `address`. The ROM
// takes RAM writes in whole words only; `step` (FLASH_STEP bytes) carries the
// bytes, filled up to a word with the erased-flash value.
bool WriteStep(NXPSerialClass& isp, std::vector<uint8_t>& step, const uint8_t* bytes, uint32_t n, uint32_t address) {
  // Rounds n up to a multiple of 4 bytes: n = 5 gives 8, and bytes 5..7 of step are set to 0xFF.
  const uint32_t words = (n + 3) & ~3u;
  std::memcpy(step.data(), bytes, n);
  std::memset(step.data() + n, 0xFF, words - n);
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n), address);
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(n), NXPSerialClass::WRITE_ADDRESS);
  if (isp.Write(NXPSerialClass::WRITE_ADDRESS, words, step.data()) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    return false;
  }
  const uint32_t first = NXPSerialClass::SectorFromAddress(address);
  // The last sector is taken from the last payload byte, address + n - 1, so a step crossing a
  // sector boundary prepares both; n is at least 1 here because WriteBlock never passes 0.
  const uint32_t last = NXPSerialClass::SectorFromAddress(address + n - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
           static_cast<int>(last));
  if (isp.Prepare(first, last) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    return false;
  }
  // The copy length comes from NXPSerialClass::CopyLength and can exceed n.
  const uint32_t copy = NXPSerialClass::CopyLength(n);
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy), NXPSerialClass::WRITE_ADDRESS,
           address);
  if (isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    return false;
  }
  return true;
}

// One block in steps, with the progress bar on while it lasts.
bool WriteBlock(UpdaterDisplayInterface& display, NXPSerialClass& isp, std::vector<uint8_t>& step,
                const FirmwareBlock& block) {
  display.display_progress(true);
  Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(block.size),
           block.address);
  uint32_t address = block.address;
  for (uint32_t offset = 0; offset < block.size;) {
    // Each step takes FLASH_STEP bytes or whatever remains, so only the last step of a block can
    // be short.
    const uint32_t n = block.size - offset < FLASH_STEP ? block.size - offset : FLASH_STEP;
    if (!WriteStep(isp, step, block.payload + offset, n, address)) {
      // The progress bar is switched off on failure too, so it never stays shown after an error.
      display.display_progress(false);
      return false;
    }
    address += n;
    offset += n;
    // Progress is the fraction of this block done, updated after each successful step.
    display.update_progress(static_cast<double>(offset) / block.size, "");
  }
  display.display_progress(false);
  return true;
}

}  // namespace

bool ReadFingerprint(const std::string& port, uint32_t baud, uint32_t (&words)[4]) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  // The four ID words are copied out before the port is disconnected.
  for (int i = 0; i < 4; i++) words[i] = isp.DeviceID()[i];
  isp.Disconnect();
  return true;
}

bool FlashFirmware(UpdaterDisplayInterface& display, const std::vector<FirmwareBlock>& blocks,
                   const std::string& port, uint32_t baud, const std::string& source) {
  NXPSerialClass isp;
  if (!EraseAll(isp, port, baud)) return false;
  // Echo is switched off only after the erase, so every write and copy reply that follows is read
  // without an echoed command.
  isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", source.c_str());

  // count is one less than the number of blocks; the loop stops at the first block of exactly 4
  // bytes without writing it, and number counts that block too.
  const int count = static_cast<int>(blocks.size()) - 1;
  uint64_t total = 0;
  int number = 0;
  std::vector<uint8_t> step(FLASH_STEP);
  for (const FirmwareBlock& block : blocks) {
    number++;
    if (block.size == 4) break;
    display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, count,
                    static_cast<int>(block.size));
    if (!WriteBlock(display, isp, step, block)) return false;
    total += block.size;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

  // Turning echo back on is the last checked exchange; its error ends the flash with a message
  // naming the code.
  const aErr err = isp.SetEcho(true);
  if (err != aErrNone) {
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err, aError_GetErrorText(err));
    return false;
  }
  display.message(INFO, "Rebooting Device");
  // The jump to address 0 starts the new firmware; true is returned once it is sent, and its
  // result is not examined.
  isp.ExecuteFrom(0);
  return true;
}

}  // namespace lpc
