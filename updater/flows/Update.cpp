#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/Log.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aProtocol.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "platform/aDefs.h"
#include "platform/aError.h"
#include "platform/aTime.h"
#include "serverclient/UpdateServerRequest.h"
#include "upgrade/UpdaterEntity.h"

using Lumivard::Quorvanta::Module;
using Lumivard::Quorvanta::SystemClass;
using Lumivard::Quorvanta::UpdaterEntity;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// How long a link that still looks up after the loader start has to show
// that the module answers, and how often it is asked meanwhile.
constexpr uint32_t kLoaderAnswerWaitMs = 1000;
constexpr uint32_t kLoaderProbeMs = 250;

std::string _bird_name(uint32_t build) { return std::to_string(build) + ".bird"; }

// The leading decimal digits of a settings value ("99528558.bird" names
// build 99528558). Read without the typed getters, which would add an
// empty entry for an absent key and so change the file on the next save.
uint32_t _settings_build(const KeyValueStore& settings, const char* key) {
  const char* text = settings[key];
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || errno != 0 || value > UINT32_MAX || text[0] == '-') return 0;
  return uint32_t(value);
}

// Connects directly: USB first, TCP/IP when USB does not know the module.
aErr _connect_direct(Module& module, uint32_t serial) {
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

}  // namespace

uint32_t _server_newest_build(uint32_t serial, const char* server_url) {
  std::string buildText;
  std::string firmwareId;
  UpdateServerRequest::QueryBuild(serial, buildText, firmwareId, server_url);
  if (buildText.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(buildText.c_str(), &end, 10);
  if (end == buildText.c_str() || errno != 0 || value > UINT32_MAX || buildText[0] == '-') {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
    return 0;
  }
  return uint32_t(value);
}

uint32_t _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serverBuild) {
  uint32_t build = serverBuild;
  if (build != 0) {
    // An item without a directory has no files; reading through it would
    // look in the working directory.
    bool stored = false;
    if (item.IsValid()) stored = item.ReadBirdFile(_bird_name(build).c_str()).ok();
    if (!stored) {
      display.message(INFO, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      build = 0;
    }
  }
  if (build == 0) {
    build = _settings_build(item.settings, "LATEST_DOWNLOAD");
    if (build != 0) display.message(INFO, "Updating with the Latest Download");
  }
  if (build == 0) {
    build = _settings_build(item.settings, "LATEST_TRANSFER");
    if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
  }
  return build;
}

BirdFile Updater::load_bird(const char* verb, std::string birdFile, uint32_t serial, uint32_t build,
                            bool downloadIfMissing) {
  auto store = _createUpdaterStore(display, store_path, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    display.message(INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
    return _take(BirdFile::Open(birdFile));
  }
  UpdaterStoreItem item = _take(store->AddDevice(serial));
  display.message(INFO, "%s firmware with build: %u", verb, build);
  const std::string name = _bird_name(build);
  // The bytes are checked against their record before anything reads them:
  // a damaged image is named as such, not as a file that does not load.
  const bool present = item.FileExists(name.c_str());
  if (present) _check_stored_image(display, item, name);
  Result<BirdFile> stored = item.ReadBirdFile(name.c_str());
  if (stored) return std::move(*stored);
  if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
  display.message(INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  if (!present && item.FileExists(name.c_str())) _check_stored_image(display, item, name);
  return _take(item.ReadBirdFile(name.c_str()));
}

void _check_stored_image(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& name) {
  std::string path;
  switch (item.CheckBirdFile(name.c_str(), &path)) {
    case UpdaterStoreItem::HashCheck::VERIFIED:
      Log::log(DEBUG_Updater, "SHA-256 of %s matches its record.\n", path.c_str());
      return;
    case UpdaterStoreItem::HashCheck::UNVERIFIED:
      display.message(INFO, "No SHA-256 recorded for %s: the image is unverified", path.c_str());
      return;
    case UpdaterStoreItem::HashCheck::MISMATCH:
      display.message(ERROR, "SHA-256 of %s does not match %s: the stored image is damaged, nothing is sent",
                      path.c_str(), UpdaterStoreItem::HashName(path).c_str());
      break;
    case UpdaterStoreItem::HashCheck::UNREADABLE:
      display.message(ERROR, "Cannot check %s against %s, nothing is sent", path.c_str(),
                      UpdaterStoreItem::HashName(path).c_str());
      break;
  }
  throw std::runtime_error("Stored image failed its SHA-256 check");
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial) {
  if (file.blockCount == 0) return false;
  // A device-specific image must name this device; a generic one was
  // patched with its serial number before.
  if (!file.hasSerialNumberBlock && !file.ValidateSerialNumber(serial)) return false;

  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  const aErr serialErr = system.getSerialNumber(&moduleSerial);
  if (serialErr != aErrNone || moduleSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !file.ValidateModel(name)) {
    display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name, modelErr);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
  bool loaderRefused = false;
  return _transfer_loader(display, module, file, loaderRefused);
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool& loaderRefused) {
  loaderRefused = false;
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr result = entity.LoaderInit();
  if (result != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", result, aError_GetErrorText(result));
    return result;
  }

  display.message(INFO, "Transferring loader to device");
  display.display_progress(true);
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::LOADER_BLOCK);
  int counter = 1;
  int total = 0;
  for (const BirdBlock& block : blocks) {
    display.message(INFO, "Transferring loader block %d of %d, %d bytes", counter, int(blocks.size()),
                    int(block.length));
    // A block whose piece or checksum reply was lost or wrong is prepared
    // and sent again (the prepare starts the block afresh), as firmware
    // blocks are.
    for (int attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
      if (attempt > 0) Log::log(DEBUG_Updater, "Loader block %d, retry %d.\n", counter, attempt);
      uint16_t blockSize = 0;
      result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      // Some loaders take the block without answering the prepare.
      if (result != aErrNone && result != aErrTimeout) {
        Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", result, aError_GetErrorText(result));
        // A module that still runs its loader refuses the first block: no retry.
        loaderRefused = counter == 1 && attempt == 0 && result == aErrInvalidOption;
        if (loaderRefused || result == aErrConnection) break;
        continue;
      }
      result = entity.LoaderTransfer(block.data, block.length);
      if (result == aErrNone || result == aErrConnection) break;
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", result, aError_GetErrorText(result));
    }
    // A loader missing a block must never be started.
    if (result != aErrNone) break;
    total += int(block.length);
    ++counter;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", counter - 1, total);
  display.display_progress(false);

  if (result == aErrNone) {
    display.message(INFO, "Starting Load on Device");
    result = entity.LoaderStart();
    if (result == aErrTimeout) {
      Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      result = aErrNone;
    } else if (result != aErrNone) {
      display.message(ERROR, "Error starting loader [%d, %s]", result, aError_GetErrorText(result));
    }
  }
  return result;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool throughRouter,
                        bool useUEIBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, throughRouter);
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();

  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  unsigned counter = 1;
  int total = 0;
  aErr result = aErrNone;
  for (const BirdBlock& block : blocks) {
    aErr err = aErrNone;
    for (int attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
      display.message(INFO, "Transferring firmware block %u of %u, %d bytes", counter, unsigned(blocks.size()),
                      int(block.length));
      if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      result = err;
      break;
    }
    total += int(block.length);
    ++counter;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", int(counter - 1), total);
  if (result == aErrNone) result = entity.LoaderReboot(display);
  return result;
}

namespace {

bool _is_address_reply(const aPacket* packet, const void*) { return packet->dataSize == 0; }

// Whether the module on a link that looks up answers the address query
// within kLoaderAnswerWaitMs. The query goes out again every
// kLoaderProbeMs: a module whose network stack restarted silently swallows
// what arrives while it restarts, and only a query sent once it is back
// draws the reset that shows the link is gone. Ends as soon as the link
// drops.
bool _module_answers(uint32_t handle) {
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(aPROTOCOL_SYNC_ADDRESS, 0, &none);
  if (query == nullptr) return false;
  bool answered = false;
  for (uint32_t waited = 0; waited < kLoaderAnswerWaitMs && !answered; waited += kLoaderProbeMs) {
    if (aLink_GetStatus(handle) != RUNNING || aLink_PutPacket(handle, query) != aErrNone) break;
    aPacket* reply = aLink_AwaitFirst(handle, _is_address_reply, nullptr, kLoaderProbeMs);
    answered = reply != nullptr;
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&query);
  return answered;
}

}  // namespace

void _reconnect_after_loader(Module& target, uint32_t serial) {
  // A module that restarted into its loader drops its link, and every link
  // shows the drop; a link that still looks up must show that the module
  // answers.
  auto* link = target.getLink();
  if (target.isConnected() && link != nullptr && _module_answers(link->getLinkHandle())) return;

  linkSpec spec{};
  const bool usb = target.getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
  target.disconnect();
  // The module is looked for until it answers again, within the time the
  // attempts one second apart would take. A module still restarting refuses
  // at once (nothing listens, no device), so the attempts come close
  // together and the first one after its restart finds it.
  const uint64_t deadline = aTime_GetMSTicks() + uint64_t(kLoaderReconnectAttempts) * kLoaderReconnectSpacingMs;
  for (;;) {
    // USB modules come back as a new device to be found by serial number;
    // elsewhere the module keeps its transport address.
    if (usb) {
      target.discoverAndConnect(USB, serial);
    } else {
      target.reconnect();
    }
    if (target.isConnected()) return;
    target.disconnect();
    if (aTime_GetMSTicks() >= deadline) return;
    aTime_MSSleep(kLoaderReconnectRetryMs);
  }
}

namespace {

// The build to update with when no file is given: `build` when set, else the
// server's newest when it is stored, else the latest download or transfer.
// 0 (after the message) when there is none.
uint32_t _update_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serial, uint32_t build,
                       const std::string& serverUrl) {
  const uint32_t serverBuild = build != 0 ? 0 : _server_newest_build(serial, serverUrl.c_str());
  if (build == 0) build = _choose_build(display, item, serverBuild);
  if (build == 0) display.message(ERROR, "Could not find valid build for this device.");
  return build;
}

// A loaded image must carry firmware; a generic one gets the module's
// serial number patched in.
bool _prepare_image(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial) {
  // Nothing reaches the module unless the whole file is sound: a cut or
  // mislabelled image would otherwise be flashed, or the module put into
  // its loader and rebooted with nothing written.
  if (const std::string problem = file.Problem(BirdFile::NEEDS_FIRMWARE | BirdFile::NEEDS_LOADER);
      !problem.empty()) {
    display.message(ERROR, "Invalid BIRD file %s: %s", file.path.c_str(), problem.c_str());
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  if (file.hasSerialNumberBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  return true;
}

// How connecting the target went: `err` for a link that failed (the update
// then ends as a failed transfer), `abandon` when the update ends at once.
struct Connection {
  aErr err = aErrNone;
  bool abandon = false;
};

// The module's address on the router's network, found by its serial
// number; 0 (after the message) when it is not there.
uint8_t _network_address(Updater& updater, uint32_t serial, uint32_t routerSerial) {
  const std::vector<DeviceInfo> found = updater.Discover_QVNetwork_Devices(routerSerial, INVALID);
  if (found.empty()) {
    updater.display.message(ERROR, "Unable to find modules on Network");
    return 0;
  }
  uint16_t address = 0;
  for (const DeviceInfo& info : found)
    if (info.spec.serial_num == serial) address = info.network_address;
  if (address == 0) {
    updater.display.message(ERROR,
                            "Module address required for indirect firmware update, could not find serial number "
                            "[0x%08X] on network",
                            serial);
  }
  return uint8_t(address);
}

// Connects `target` to the module, directly or through the routing module
// `routerSerial` (finding its network address when none was given).
Connection _connect_target(Updater& updater, Module& target, uint32_t serial, uint8_t moduleAddress,
                           uint32_t routerSerial) {
  UpdaterDisplayInterface& display = updater.display;
  Connection c;
  c.err = _disableNimbex(target, display);
  if (c.err != aErrNone) return c;
  if (routerSerial == 0) {
    c.err = _connect_direct(target, serial);
    if (c.err != aErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serial);
    return c;
  }
  if (moduleAddress == 0) {
    const uint8_t address = _network_address(updater, serial, routerSerial);
    if (address == 0) {
      c.abandon = true;
      return c;
    }
    target.setModuleAddress(address);
  }
  Module router(0, 0);
  c.err = _disableNimbex(router, display);
  if (c.err != aErrNone) return c;
  if (_connect_direct(router, routerSerial) != aErrNone) {
    display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
    c.abandon = true;
    return c;
  }
  c.err = target.connectThroughLinkModule(router);
  if (c.err != aErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serial);
  return c;
}

// After the reboot request over a direct link. The link drops when the
// module reboots, but it may also have dropped for another reason before the
// request reached the module, which then still runs its loader with every
// block written. Once the module answers again, a loader takes the first
// firmware block's prepare (a module that runs its firmware refuses it): the
// reboot is then asked for again. No answer, or a refusal, leaves the update
// as it was.
aErr _confirm_reboot(UpdaterDisplayInterface& display, Module& target, BirdFile& file, uint32_t serial) {
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::FIRMWARE_BLOCK);
  if (blocks.empty()) return aErrNone;
  for (int attempt = 0; attempt < kRebootAttempts; ++attempt) {
    _reconnect_after_loader(target, serial);
    UpdaterEntity entity;
    entity.init(&target, 0, true, false);
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(blocks[0].data, blocks[0].length, blocks[0].flags, blockSize) != aErrNone)
      return aErrNone;
    Log::log(DEBUG_Updater, "The module still runs its loader: asking for the reboot again.\n");
    entity.LoaderReboot(display);
  }
  Log::log(DEBUG_Updater, "The module stayed in its loader after %d reboot requests.\n", kRebootAttempts);
  return aErrTimeout;
}

// Loader, reconnect after its start, firmware and reboot.
aErr _transfer_image(UpdaterDisplayInterface& display, Module& target, BirdFile& file, uint32_t serial,
                     bool throughRouter, bool useUEIBytes) {
  bool loaderRefused = false;
  aErr err = _transfer_loader(display, target, file, loaderRefused);
  // A module whose last update was cut off during its firmware transfer
  // still runs its loader, which refuses a new loader block but takes the
  // firmware: go on with the firmware. A module that runs its firmware
  // refuses the firmware writes in turn, so nothing is written there.
  if (loaderRefused) {
    Log::log(DEBUG_Updater, "Loader refused; the module may still run its loader, sending the firmware.\n");
    err = aErrNone;
  }
  if (err == aErrNone) _reconnect_after_loader(target, serial);
  if (err == aErrNone) err = _transfer_firmware(display, target, file, throughRouter, useUEIBytes);
  if (err == aErrNone && !throughRouter) err = _confirm_reboot(display, target, file, serial);
  return err;
}

// Notes the transfer in the device's settings. A device the store did not
// know (an explicit file) gets its directory now, so the transfer is recorded
// in the store and nowhere else. False when it could not be recorded.
bool _record_transfer(UpdaterStore& store, UpdaterStoreItem& item, uint32_t serial, const std::string& birdFile) {
  if (!item.IsValid()) {
    Result<UpdaterStoreItem> added = store.AddDevice(serial);
    if (added) {
      item = std::move(*added);
    } else {
      Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", added.reason().c_str());
    }
  }
  if (!item.IsValid()) return false;
  item.settings.Add("LATEST_TRANSFER", birdFile);
  item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::Timestamp());
  return item.settings.Save(nullptr);
}

}  // namespace

uint32_t _await_return(UpdaterDisplayInterface& display, Module& target, uint32_t serial, uint32_t waitMs) {
  linkSpec spec{};
  const bool usb = target.getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
  // The link to the firmware that was replaced says nothing about the new
  // one: every answer must come over a link made after the reboot.
  target.disconnect();
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  uint32_t build = 0;
  for (;;) {
    display.update_spinner(true, kReturnSpinnerLabel);
    if (usb) {
      target.discoverAndConnect(USB, serial);
    } else {
      target.reconnect();
    }
    if (target.isConnected()) build = _get_build_number(target);
    if (build != 0 || aTime_GetMSTicks() >= deadline) break;
    // A module still restarting may take the connection and not answer yet.
    target.disconnect();
    aTime_MSSleep(kLoaderReconnectRetryMs);
  }
  display.update_spinner(false, kReturnSpinnerLabel);
  target.disconnect();
  return build;
}

namespace {

// After a successful transfer: whether the module came back running the
// build the file carries (when it names none, the one the update chose).
bool _check_return(UpdaterDisplayInterface& display, Module& target, uint32_t serial, uint32_t expected,
                   uint32_t& running) {
  running = _await_return(display, target, serial, kReturnWaitMs);
  if (running == 0) {
    display.message(ERROR, "Module %08X did not come back within %u seconds after the reboot", serial,
                    unsigned(kReturnWaitMs / 1000));
    return false;
  }
  if (expected != 0 && running != expected) {
    display.message(ERROR, "Module %08X came back running build %u, not build %u", serial, running, expected);
    return false;
  }
  display.message(INFO, "Module now runs build %u", running);
  return true;
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool overrideModelCheck) {
  returned_build = 0;
  if (serial == 0) {
    display.message(ERROR, "Update command must specify the specific device");
    return false;
  }
  auto store = _createUpdaterStore(display, store_path, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);
  // Records that cannot be read could neither choose the build nor take the
  // transfer: stop before the module is touched.
  if (item.IsValid() && item.settings.failed) {
    display.message(ERROR, "Cannot read settings file %s", item.settings.filename.c_str());
    return false;
  }
  const uint64_t start = aTime_GetMSTicks();

  if (birdFile.empty()) {
    build = _update_build(display, item, serial, build, server_url);
    if (build == 0) return false;
  }
  BirdFile file;
  try {
    file = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  if (!_prepare_image(display, file, serial)) return false;

  Module target(moduleAddress, 0);
  const Connection connection = _connect_target(*this, target, serial, moduleAddress, routerSerial);
  if (connection.abandon) return false;
  aErr err = connection.err;
  if (err == aErrNone && !overrideModelCheck && !_validate_birdfile(display, file, target, serial)) {
    display.message(ERROR, "Birdfile failed validation");
    return false;
  }
  const bool reached = err == aErrNone;
  if (err == aErrNone) err = _transfer_image(display, target, file, serial, routerSerial != 0, use_uei_bytes);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    // The helpers only log most failures; the user must still learn that
    // the module did not take the firmware.
    if (reached) display.message(ERROR, "Failed to transfer firmware");
    return false;
  }

  last_transfer_build = birdFile.empty() ? build : file.GetBuild();
  const uint32_t expected = file.GetBuild() != 0 ? file.GetBuild() : build;
  if (birdFile.empty()) birdFile = _bird_name(build);
  if (!_record_transfer(*store, item, serial, birdFile)) {
    display.message(ERROR, "Firmware transferred, but the transfer could not be recorded in %s",
                    item.IsValid() ? item.settings.filename.c_str() : store_path.c_str());
    return false;
  }
  if (return_check && !_check_return(display, target, serial, expected, returned_build)) return false;
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(INFO, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}
