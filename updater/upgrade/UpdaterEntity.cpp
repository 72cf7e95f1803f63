#include "upgrade/UpdaterEntity.h"

#include <algorithm>

#include "cli/Log.h"
#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aProtocol.h"
#include "objects/Link.h"
#include "objects/SystemClass.h"
#include "platform/aTime.h"
#include "upgrade/UpgradeProtocol.h"

namespace Lumivard::Quorvanta {

using namespace UpgradeProtocol;

namespace {

constexpr size_t kReplyCapacity = 32;  // a packet carries at most 28 data bytes
constexpr const char* kSpinnerLabel = "Verifying Update";

}  // namespace

void UpdaterEntity::init(Module* m, uint8_t index, bool verify, bool skipWait) {
  module = m;
  verifyBlocks = verify;
  skipLinkDropWait = skipWait;
  useUEIData = false;
  EntityClass::init(m, cmdUPGRADE, index);
}

aErr UpdaterEntity::_send(const Bytes& request) {
  // Byte 0 of every request is the command; the link puts it in front itself.
  return sendPacket(request[0], uint8_t(request.size() - 1), request.data() + 1);
}

aErr UpdaterEntity::_send(const Bytes& request, const char* name) {
  const aErr e = _send(request);
  if (e != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_%s (%d)\n", name, e);
  return e;
}

aErr UpdaterEntity::_await(uint8_t subCommand, uint8_t* reply, size_t& length) {
  reply[0] = cmdUPGRADE;
  reply[1] = subCommand;
  uint8_t n = 2;
  const aErr e = receivePacket(reply, &n, reply);
  length = e == aErrNone ? n : 0;
  return e;
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr e = _send(initRequest(), "INIT");
  if (e != aErrNone) return e;
  uint8_t reply[kReplyCapacity];
  size_t n = 0;
  e = _await(val_UPGRADE_INIT, reply, n);
  if (e != aErrNone) return e;
  uint32_t base = 0;
  e = parseInitReply(reply, n, base);
  if (e != aErrNone) return e;
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int32_t(base), base);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* blockData, size_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, blockSize);
  if (!blockData || length < 4) return aErrParam;
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           blockData[0], blockData[1], blockData[2], blockData[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int32_t(loadAddress(blockData)));
  aErr e = _send(prepareRequest(flags, blockData), "PREPARE");
  if (e != aErrNone) return e;
  uint8_t reply[kReplyCapacity];
  size_t n = 0;
  e = _await(val_UPGRADE_STATUS, reply, n);
  if (e != aErrNone) return e;
  uint8_t status = 0;
  uint16_t size = 0;
  // A reply without its block size, or a block size of 0, would leave the
  // chunk loop without progress: refused like a non-zero status.
  if (parsePrepareReply(reply, n, status, size) != aErrNone || status != 0 || size == 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  blockSize = size;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, size_t length, uint32_t& packetCount,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
  const aErr e = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (e != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", e);
    return e;
  }
  sum = chunkChecksum(data, length);
  packetCount = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, size_t length, uint32_t& packetCount) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  size_t sent = 0;
  aErr err = aErrNone;
  uint8_t reply[kReplyCapacity];
  size_t n = 0;
  if (useUEIData) {
    err = _block_transfer_uei_helper(data, length, packetCount, sum);
    if (err != aErrNone) return err;
    sent = length;
  } else {
    int resends = 0;
    while (sent < length && err == aErrNone) {
      const size_t piece = std::min(UPGRADE_PIECE_MAX, length - sent);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(piece));
      const Bytes req = dataRequest(data + sent, piece);
      const aErr e = _send(req);
      if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", e);
        return e;
      }
      if (_await(val_UPGRADE_DATA, reply, n) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      uint8_t count = 0;
      if (parseDataReply(reply, n, count) != aErrNone || count != piece) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", count, int(piece));
        if (++resends > UPGRADE_MAX_PIECE_RESENDS) {
          Log::log(0, "\nNETWORK: upgrade piece refused %d times, giving up.\n", resends);
          err = aErrPacket;
        }
        continue;
      }
      resends = 0;
      sum = chunkChecksum(data + sent, piece, sum);
      sent += piece;
      ++packetCount;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(piece),
               int(length - sent), int(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
  if (err != aErrNone || !verifyBlocks) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const Bytes req = sumRequest();
  (void)_send(req);  // a lost request shows as a missing reply
  if (_await(val_UPGRADE_STATUS, reply, n) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  uint8_t status = 0xFF;
  uint32_t moduleSum = 0;
  // A reply too short to hold a checksum cannot confirm the chunk.
  const bool complete = parseSumReply(reply, n, status, moduleSum) == aErrNone;
  if (complete && status == 0 && moduleSum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
             moduleSum, int(packetCount));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
  return aErrInvalidOption;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* blockData, size_t length) {
  if (!blockData || length < 4) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", loadAddress(blockData),
           int(length - 4));
  uint32_t packets = 0;
  return _block_transfer(blockData + 4, length - 4, packets);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* blockData, size_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!blockData || length < 4) return aErrParam;
  const size_t imageLength = length - 4;
  const uint8_t* image = blockData + 4;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", loadAddress(blockData),
           int(imageLength));
  Log::timestamped = false;
  display.display_progress(true);
  size_t remaining = imageLength;
  uint32_t packets = 0;
  aErr err = aErrNone;
  if (blockSize == 0 && remaining > 0) {
    // No chunk could ever be sent: the loop would spin for ever.
    Log::log(0, "NETWORK: block size 0, nothing can be transferred\n");
    err = aErrInvalidOption;
  }
  while (remaining > 0 && err == aErrNone) {
    const size_t chunk = std::min<size_t>(remaining, blockSize);
    err = _block_transfer(image + (imageLength - remaining), chunk, packets);
    if (err == aErrNone) {
      remaining -= chunk;
      ++packets;
      display.update_progress(double(length - remaining) / double(length), nullptr);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(chunk),
               int(remaining), int(length));
      err = FirmwareWrite(uint16_t(chunk));
    }
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t chunkLength) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", chunkLength);
  const Bytes req = writeRequest(chunkLength);
  const aErr e = _send(req);
  if (e != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", e, aError_GetErrorText(e));
    return e;
  }
  uint8_t reply[kReplyCapacity];
  size_t n = 0;
  uint8_t status = 0xFF;
  if (_await(val_UPGRADE_STATUS, reply, n) != aErrNone || parseStatusReply(reply, n, status) != aErrNone ||
      status != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  // A loader that comes up under the default serial number is not looked
  // for: with several modules attached it could be another module's loader,
  // and flashing that one would be worse than failing this update.
  aErr e = aErrConnection;
  for (int attempt = 1; attempt <= UPGRADE_RECONNECT_ATTEMPTS; ++attempt) {
    Log::log(DEBUG_Network_LINK, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
             UPGRADE_RECONNECT_ATTEMPTS);
    // An attempt that made the link but could not learn the module address
    // leaves the link behind; without dropping it every later attempt would
    // fail at once as "already connected".
    module->disconnect();
    e = module->reconnect();
    if (e == aErrNone) {
      Log::log(DEBUG_Network_LINK, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network_LINK, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
    if (attempt < UPGRADE_RECONNECT_ATTEMPTS) aTime_MSSleep(delayMs);
  }
  return e;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr e = _send(loadRequest(), "LOAD");
  if (e != aErrNone) return e;
  uint8_t reply[kReplyCapacity];
  size_t n = 0;
  if (_await(val_UPGRADE_LOAD, reply, n) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The module may already be restarting into its loader.
  e = _reconnect(500);
  if (e != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", e,
             aError_GetErrorText(e));
    return aErrTimeout;
  }
  e = _await(val_UPGRADE_LOAD, reply, n);
  if (e == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", e,
           aError_GetErrorText(e));
  return aErrTimeout;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  // The drop count from before the request: a link that drops and connects
  // again by itself while this waits still counts as dropped.
  const uint32_t handle = module && module->getLink() ? module->getLink()->getLinkHandle() : 0;
  const uint32_t drops = aLink_GetDropCount(handle);
  const Bytes req = rebootRequest();
  aErr result = _send(req);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64_t start = aTime_GetMSTicks();
  while (module && module->isConnected()) {
    // Ends as soon as the link drops, at the latest after one poll interval.
    const aErr waited = aLink_AwaitDrop(handle, drops, UPGRADE_REBOOT_POLL_MS);
    display.update_spinner(true, kSpinnerLabel);
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (waited != aErrTimeout || skipLinkDropWait) break;
    // Every block was written and verified before the reboot; a link that
    // stays up says nothing against the new firmware, so give up waiting
    // without failing the update, but say so.
    if (aTime_GetMSTicks() - start >= UPGRADE_REBOOT_WAIT_MS) {
      Log::log(0, "NETWORK: link still up %u ms after the reboot request\n", unsigned(UPGRADE_REBOOT_WAIT_MS));
      break;
    }
    // A module whose network stack restarted forgets the connection without
    // a word; only bytes sent to it once it is back draw the reset that shows
    // the link is gone. The probe is the address query, which a module that
    // is still up merely answers.
    _probe();
  }
  display.update_spinner(false, kSpinnerLabel);
  return result;
}

void UpdaterEntity::_probe() {
  Link* link = module ? module->getLink() : nullptr;
  if (link == nullptr) return;
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(aPROTOCOL_SYNC_ADDRESS, 0, &none);
  if (query == nullptr) return;
  aLink_PutPacket(link->getLinkHandle(), query);
  aPacket_Destroy(&query);
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrConnection;
  const aErr e = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, UPGRADE_UEI_SET_FLAGS);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", e);
  if (e == aErrNone) useUEIData = true;
  return e;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module || !module->getLink() || !module->isConnected()) return aErrConnection;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr e = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int32_t(features), e);
  if (e == aErrNone && (features & UPGRADE_FEATURE_POOLED_PACKETS)) module->getLink()->enablePooledPackets(true);
  return e;
}

}  // namespace Lumivard::Quorvanta
