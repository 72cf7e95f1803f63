/*
 * Recovers a module through its processor's boot ROM. Updater::Get_Fingerprint first tries an LPC
 * ROM on the port. When that fails, it sends a recovery loader from a BIRD image to an i.MX ROM
 * and reads the fingerprint from that loader. Either way it records the kind in device_kind.
 * Updater::Recover_Firmware then uses the fingerprint to get serial and build from the update
 * server when no file is given, loads and checks the image, and writes the firmware by the path
 * device_kind selects. The LPC path keeps the ROM synchronised from identification, so both steps
 * must use the same port and baud rate.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Console.h"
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
#include "recovery/lpc/LpcRecovery.h"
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
  // The window is 15 × 1000 = 15000 ms. Attempts that fail at once repeat every 50 ms, so a loader
  // that appears late is found within about 50 ms of showing up.
  const uint64_t deadline = aTime_GetMSTicks() + uint64_t(RECOVERY_CONNECT_TRIES) * RECOVERY_CONNECT_PAUSE_MS;
  for (;;) {
    if (attempt()) return true;
    if (aTime_GetMSTicks() >= deadline) return false;
    aTime_MSSleep(RECOVERY_CONNECT_RETRY_MS);
  }
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
  return lpc::ReadFingerprint(port, baud, fingerprint.word);
}

uint32_t _recovery_loader_start(const BirdFile& image) {
  const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::LOADER_START_BLOCK);
  // The default is used when there is no start block, the first start block holds fewer than 4
  // bytes, or it has no data. Only the first start block counts: start blocks 0x00910000 then 0x20
  // give 0x00910000.
  if (starts.empty() || starts[0].length < 4 || starts[0].data == nullptr) return RECOVERY_LOADER_START;
  const uint8_t* d = starts[0].data;
  // The bytes are read big-endian: 00 91 04 00 gives 0x00910400.
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  // The exact name "USB" selects the HID transport with the i.MX vendor and product IDs. Any other
  // string is opened as a serial device path.
  if (port == RECOVERY_HID_PORT) {
    loader.setLoader(new HID_SDPLoader(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID));
  } else {
    loader.setLoader(new Serial_SDPLoader(port.c_str()));
  }
  // A transport that cannot be opened returns aErrNotReady before any block is written.
  if (loader.init() != aErrNone) return aErrNotReady;
  int number = 0;
  for (const BirdBlock& block : image.FindBlocks(BirdFile::LOADER_BLOCK)) {
    // The first 4 bytes of each loader block are not sent. A block of 2504 data bytes reaches the
    // ROM as a 2500-byte write at the block's address.
    std::vector<uint8_t> payload(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, payload.size(),
             static_cast<int>(block.address));
    // A refused block returns before startLoader, so the ROM is never told to jump into a partial
    // loader.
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
  // A serial of 0 falls back to the loader's default serial, both for the store lookup and for the
  // USB connection below.
  if (serial == 0) serial = RECOVERY_LOADER_SERIAL;
  UpdaterStoreItem item;
  bool known = store->FindDevice(serial, &item);

  std::string name;  // a file of the device's store directory
  if (!bird_file.empty()) {
    // A file given with only the default serial is refused before any ROM or module is touched,
    // because nothing ties the file to a module.
    if (serial == RECOVERY_LOADER_SERIAL) {
      display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
  } else if (known) {
    // A known device reuses its last downloaded file. An empty name here makes the image step
    // below fail.
    name = item.settings.GetString("LATEST_DOWNLOAD", "");
  } else {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    // A returned build of 0 leaves name empty. The device is looked up again because the download
    // may have created its store entry.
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
      image = _take(BirdFile::Open(bird_file));
    } else {
      // Nothing downloaded, or the store's record names no file: there is
      // no loader to send.
      if (!known || name.empty()) throw std::runtime_error("No recovery loader image for the device");
      image = _take(item.ReadBirdFile(name.c_str()));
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
  // The connect goes by `serial`, which is the default loader serial when the caller gave none.
  const bool connected = _until_connected([&] { return module.discoverAndConnect(USB, serial) == aErrNone; });
  if (!connected) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  SystemClass system;
  system.init(&module, 0);
  uint32_t words[4] = {0, 0, 0, 0};
  for (uint8_t i = 0; i < 4; i++) {
    // The words are stored in reverse: index 0 fills words[3], so fingerprint.word[3] holds option
    // index 0.
    if (system.getUEI32(FINGERPRINT_OPTION, i, &words[3 - i]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      return false;
    }
  }
  for (int i = 0; i < 4; i++) fingerprint.word[i] = words[i];
  // Recover_Firmware passes false so the loader keeps running for the firmware transfer that
  // follows.
  if (reset_after) system.reset();
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool use_uei_bytes) {
  Module module(2, 0);
  aErr err = _disableNimbex(module, display);
  if (err == aErrNone) {
    const bool connected = _until_connected([&] {
      // The loader's default serial is tried first, then the module's own serial when one was
      // given.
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
  std::vector<lpc::FirmwareBlock> blocks;
  for (const BirdBlock& block : image.FindBlocks(BirdFile::FIRMWARE_BLOCK))
    blocks.push_back({block.address, block.data + 4, block.length - 4});
  return lpc::FlashFirmware(display, blocks, port, baud, image.path);
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string bird_file,
                              uint32_t baud_rate, bool reset_after) {
  // LPC is tried first. A failure leaves the fingerprint untouched and falls through to the i.MX
  // path, with device_kind set in both cases.
  if (_get_fingerprint_lpc(port, baud_rate, fingerprint)) {
    device_kind = RECOVERY_KIND_LPC;
    return true;
  }
  device_kind = RECOVERY_KIND_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, bird_file, fingerprint, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud_rate, uint32_t serial,
                               std::string bird_file, bool) {
  const uint64_t start = aTime_GetMSTicks();
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, port, serial, bird_file, baud_rate, false)) {
    display.message(ERROR, "Could not get Device Identifier");
    return false;
  }
  if (bird_file.empty()) {
    uint32_t recovery_serial = serial;
    uint32_t recovery_build = 0;
    // The server maps the fingerprint to the module's serial and a build. An explicit build from
    // the caller is kept.
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &recovery_serial, &recovery_build,
                                              server_url.c_str())) {
      display.message(ERROR, "Failed to retrieve recovery information from Lumivard server");
      return false;
    }
    serial = recovery_serial;
    if (build == 0) build = recovery_build;
  } else {
    // With a file, load_bird opens that file and the build is not used.
    build = 0;
  }

  BirdFile image;
  try {
    // The final true lets load_bird download the build when the store does not hold it.
    image = load_bird("Recovering", bird_file, serial, build, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "%s\n", e.what());
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  // An empty or damaged image would otherwise erase the whole flash and
  // write nothing, or write something else than was built.
  if (const std::string problem = image.Problem(BirdFile::NEEDS_FIRMWARE); !problem.empty()) {
    display.message(ERROR, "Invalid BIRD file %s: %s", image.path.c_str(), problem.c_str());
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  // Images carrying a serial number block are refused, so they never reach the flash.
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
      // Only the LPC path decodes firmware blocks, keyed by the fingerprint words, before
      // flashing.
      image.DecodeFirmwareBlocks(fingerprint.word);
      // The rate the ROM locked on to during identification; another one
      // would not be understood without a new synchronisation.
      ok = _recover_firmware_lpc(display, image, port, baud_rate, fingerprint);
      break;
    default:
      display.message(ERROR, "Unknown device");
      break;
  }
  // The elapsed time is also reported when the transfer failed or the device kind was unknown.
  display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return ok;
}

void _display_fingerprint(CLI_Display& display, Fingerprint& fp) { _display_fingerprint_words(display, fp.word); }
