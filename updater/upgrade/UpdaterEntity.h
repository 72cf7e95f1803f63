// The host side of the module's upgrade command (0x5F): opens the loader,
// streams loader and firmware images in acknowledged, checksummed chunks,
// starts the loader (re-connecting when the module restarts first) and
// reboots the module into its new firmware.
//
// Contract:
// - Ownership: the Module passed to init is not owned and must outlive the
//   entity; the display passed to FirmwareTransfer and LoaderReboot is only
//   used during the call. One entity serves one phase of an update: loader
//   (init, prepare and transfer per loader block, start) or firmware (feature
//   checks, prepare and transfer per firmware block, reboot).
// - Threads: every call runs on the caller's thread; replies come from the
//   link's input queue, which the link's reader thread fills. No locks.
// - Every wait for a reply is the link's packet wait of 1000 ms. Errors
//   returned (aErr):
//     send errors of the link (aErrConnection, aErrPacket, aErrParam) as they are;
//     aErrTimeout: no reply to init or prepare, or a load that stays
//       unanswered across a reconnect;
//     aErrPacket: an init reply of 5 data bytes or fewer, no reply to a data
//       piece or a sum request, a piece the module keeps counting wrongly
//       (more than UPGRADE_MAX_PIECE_RESENDS resends);
//     aErrInvalidOption: a prepare, sum or write status other than 0, a
//       checksum mismatch, a missing or short write reply, a prepare reply
//       without its block size, a block size of 0;
//     aErrParam: a block shorter than its 4-byte load address.
// - LoaderReboot returns the reboot request's send result. It then waits for
//   the link to drop, ending on the drop itself (the link's drop count, so a
//   link that drops and connects again meanwhile counts as dropped), and
//   probes a link that stays up UPGRADE_REBOOT_POLL_MS apart with an address
//   query, which draws the reset of a module whose network stack restarted
//   silently. A link still up after UPGRADE_REBOOT_WAIT_MS is logged, not an
//   error (the module may still run the old firmware).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"
#include "objects/Entity.h"
#include "objects/Module.h"
#include "platform/aError.h"

namespace Lumivard::Quorvanta {

class UpdaterEntity : public EntityClass {
 public:
  UpdaterEntity() = default;
  ~UpdaterEntity() override = default;

  void init(Module* module, uint8_t index, bool verify = true, bool skipWait = false);

  aErr LoaderInit();
  aErr TransferPrepare(const uint8_t* blockData, size_t length, uint8_t flags, uint16_t& blockSize);
  aErr LoaderTransfer(const uint8_t* blockData, size_t length);
  aErr LoaderStart();
  aErr FirmwareTransfer(const uint8_t* blockData, size_t length, uint16_t blockSize,
                        UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint16_t chunkLength);
  aErr LoaderReboot(UpdaterDisplayInterface& display);
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();

  bool usesUEIData() const { return useUEIData; }

 private:
  aErr _reconnect(uint32_t delayMs);
  void _probe();
  aErr _block_transfer(const uint8_t* data, size_t length, uint32_t& packetCount);
  aErr _block_transfer_uei_helper(const uint8_t* data, size_t length, uint32_t& packetCount, uint32_t& sum);
  aErr _send(const std::vector<uint8_t>& request);
  // _send, logging "NETWORK: Error sending UPGRADE_<name> (<code>)" on failure.
  aErr _send(const std::vector<uint8_t>& request, const char* name);
  aErr _await(uint8_t subCommand, uint8_t* reply, size_t& length);

  Module* module = nullptr;
  bool verifyBlocks = true;
  bool skipLinkDropWait = false;
  bool useUEIData = false;
};

}  // namespace Lumivard::Quorvanta
