#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Log.h"
#include "flows/Recovery.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "platform/aError.h"
#include "platform/aTime.h"
#include "recovery/imx/HID_SDPLoader.h"
#include "recovery/imx/SDPLoader.h"
#include "recovery/imx/Serial_SDPLoader_unix.h"
#include "recovery/lpc/NXPSerial.h"
#include "serverclient/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

using Lumivard::Quorvanta::Module;
using Lumivard::Quorvanta::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
// System entity option that reads the recovery loader's fingerprint words.
constexpr uint8_t FINGERPRINT_OPTION = 39;

// Calls attempt until it connects or the connect schedule's time is over.
template <typename Attempt>
bool _until_connected(Attempt attempt) {
  const uint64_t deadline = aTime_GetMSTicks() + uint64_t(RECOVERY_CONNECT_TRIES) * RECOVERY_CONNECT_PAUSE_MS;
  for (;;) {
    if (attempt()) return true;
    if (aTime_GetMSTicks() >= deadline) return false;
    aTime_MSSleep(RECOVERY_CONNECT_RETRY_MS);
  }
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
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
  for (int i = 0; i < 4; i++) fingerprint.word[i] = isp.DeviceID()[i];
  isp.Disconnect();
  return true;
}

uint32_t _recovery_loader_start(const BirdFile& image) {
  const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::LOADER_START_BLOCK);
  if (starts.empty() || starts[0].length < 4 || starts[0].data == nullptr) return RECOVERY_LOADER_START;
  const uint8_t* d = starts[0].data;
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  if (port == RECOVERY_HID_PORT) {
    loader.setLoader(new HID_SDPLoader(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID));
  } else {
    loader.setLoader(new Serial_SDPLoader(port.c_str()));
  }
  if (loader.init() != aErrNone) return aErrNotReady;
  int number = 0;
  for (const BirdBlock& block : image.FindBlocks(BirdFile::LOADER_BLOCK)) {
    std::vector<uint8_t> payload(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, payload.size(),
             static_cast<int>(block.address));
    if (loader.writeLoader(std::move(payload), block.address) != SDPLoader::LOADER_OK) return aErrConnection;
    number++;
  }
  loader.startLoader(_recovery_loader_start(image));
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& bird_file, Fingerprint& fingerprint, bool reset_after) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.store_path, "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = RECOVERY_LOADER_SERIAL;
  UpdaterStoreItem item;
  bool known = store->FindDevice(serial, &item);

  std::string name;  // a file of the device's store directory
  if (!bird_file.empty()) {
    if (serial == RECOVERY_LOADER_SERIAL) {
      display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
  } else if (known) {
    name = item.settings.GetString("LATEST_DOWNLOAD", "");
  } else {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    if (build != 0) {
      name = std::to_string(build) + ".bird";
      known = store->FindDevice(serial, &item);
    }
    display.mute_messages(false);
  }

  BirdFile image;
  try {
    if (!bird_file.empty()) {
      image = BirdFile(bird_file);
    } else {
      // Nothing downloaded, or the store's record names no file: there is
      // no loader to send.
      if (!known || name.empty()) throw std::runtime_error("No recovery loader image for the device");
      image = item.ReadBirdFile(name.c_str());
    }
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  if (_transfer_recovery_loader(display, image, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(2, 0);
  if (_disableNimbex(module, display) != aErrNone) return false;
  const bool connected = _until_connected([&] { return module.discoverAndConnect(USB, serial) == aErrNone; });
  if (!connected) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  SystemClass system;
  system.init(&module, 0);
  uint32_t words[4] = {0, 0, 0, 0};
  for (uint8_t i = 0; i < 4; i++) {
    if (system.getUEI32(FINGERPRINT_OPTION, i, &words[3 - i]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      return false;
    }
  }
  for (int i = 0; i < 4; i++) fingerprint.word[i] = words[i];
  if (reset_after) system.reset();
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool use_uei_bytes) {
  Module module(2, 0);
  aErr err = _disableNimbex(module, display);
  if (err == aErrNone) {
    const bool connected = _until_connected([&] {
      return module.discoverAndConnect(USB, RECOVERY_LOADER_SERIAL) == aErrNone ||
             (serial != 0 && module.discoverAndConnect(USB, serial) == aErrNone);
    });
    if (!connected) {
      display.message(ERROR, "Could not connect to device");
      return false;
    }
    err = _transfer_firmware(display, module, image, false, use_uei_bytes);
  }
  if (err != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port, uint32_t baud,
                           Fingerprint&) {
  NXPSerialClass isp;
  // No new synchronisation: the ROM is still in command mode from the
  // fingerprint step, and a second autobaud would not be answered.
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
  if (isp.Prepare(0, RECOVERY_LPC_LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not prepare\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (isp.Erase(0, RECOVERY_LPC_LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network_LINK, "Could not erase\n");
    return false;
  }
  isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

  const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  const int count = static_cast<int>(blocks.size()) - 1;
  uint64_t total = 0;
  int number = 0;
  // The ROM takes RAM writes in whole words only; the tail of a payload that
  // is not a multiple of 4 is filled with the erased-flash value.
  std::vector<uint8_t> step(RECOVERY_LPC_STEP);
  for (const BirdBlock& block : blocks) {
    number++;
    const uint8_t* payload = block.data + 4;
    const uint32_t size = block.length - 4;
    if (size == 4) break;
    display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, count, static_cast<int>(size));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size),
             block.address);
    uint32_t address = block.address;
    for (uint32_t offset = 0; offset < size;) {
      const uint32_t n = size - offset < RECOVERY_LPC_STEP ? size - offset : RECOVERY_LPC_STEP;
      const uint32_t words = (n + 3) & ~3u;
      std::memcpy(step.data(), payload + offset, n);
      std::memset(step.data() + n, 0xFF, words - n);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n), address);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(n),
               NXPSerialClass::WRITE_ADDRESS);
      if (isp.Write(NXPSerialClass::WRITE_ADDRESS, words, step.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        display.display_progress(false);
        return false;
      }
      const uint32_t first = NXPSerialClass::SectorFromAddress(address);
      const uint32_t last = NXPSerialClass::SectorFromAddress(address + n - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
               static_cast<int>(last));
      if (isp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        display.display_progress(false);
        return false;
      }
      const uint32_t copy = NXPSerialClass::CopyLength(n);
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
               NXPSerialClass::WRITE_ADDRESS, address);
      if (isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        display.display_progress(false);
        return false;
      }
      address += n;
      offset += n;
      display.update_progress(static_cast<double>(offset) / size, "");
    }
    display.display_progress(false);
    total += size;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

  const aErr err = isp.SetEcho(true);
  if (err != aErrNone) {
    // A ROM that no longer answers as expected has not taken the last
    // commands for certain; starting it would run unverified flash.
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err, aError_GetErrorText(err));
    return false;
  }
  display.message(INFO, "Rebooting Device");
  isp.ExecuteFrom(0);
  return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string bird_file,
                              uint32_t baud_rate, bool reset_after) {
  if (_get_fingerprint_lpc(port, baud_rate, fingerprint)) {
    device_kind = RECOVERY_KIND_LPC;
    return true;
  }
  device_kind = RECOVERY_KIND_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, bird_file, fingerprint, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t /*baud_rate*/, uint32_t serial,
                               std::string bird_file, bool) {
  const uint64_t start = aTime_GetMSTicks();
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, port, serial, bird_file, RECOVERY_LPC_BAUD, false)) {
    display.message(ERROR, "Could not get Device Identifier");
    return false;
  }
  if (bird_file.empty()) {
    uint32_t recovery_serial = serial;
    uint32_t recovery_build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &recovery_serial, &recovery_build,
                                              server_url.c_str())) {
      display.message(ERROR, "Failed to retrieve recovery information from Lumivard server");
      return false;
    }
    serial = recovery_serial;
    if (build == 0) build = recovery_build;
  } else {
    build = 0;
  }

  BirdFile image;
  try {
    image = load_bird("Recovering", bird_file, serial, build, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "%s\n", e.what());
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  // An empty image (no store, nothing readable) would otherwise erase the
  // whole flash and write nothing.
  if (image.FindBlocks(BirdFile::FIRMWARE_BLOCK).empty()) {
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  if (image.hasSerialNumberBlock) {
    display.message(ERROR, "Updater does not support offline recovery");
    return false;
  }

  bool ok = false;
  switch (device_kind) {
    case RECOVERY_KIND_IMX:
      ok = _recover_firmware_imx(display, image, serial, use_uei_bytes);
      break;
    case RECOVERY_KIND_LPC:
      image.DecodeFirmwareBlocks(fingerprint.word);
      // The rate the ROM locked on to during identification; another one
      // would not be understood without a new synchronisation.
      ok = _recover_firmware_lpc(display, image, port, RECOVERY_LPC_BAUD, fingerprint);
      break;
    default:
      display.message(ERROR, "Unknown device");
      break;
  }
  display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return ok;
}

void _display_fingerprint(CLI_Display& display, Fingerprint& fp) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fp.word[0], fp.word[1],
                  fp.word[2], fp.word[3]);
}
