/*
 * Prints what an update request would do without downloading anything or touching a module. It
 * shows the module and transport, where a download would go, which build would be flashed, and
 * what that build's BIRD file holds. Plan_Update looks the device up in the store to find its
 * folder and the builds its settings name. It then checks a stored image's SHA-256 record and
 * loads the file to list its loader and firmware blocks. It returns false when it finds something
 * that would make the update fail, such as a missing, unreadable or mismatched build.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/path.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The build a settings value names ("400.bird" names 400); 0 for none.
uint32_t settings_build(const UpdaterStoreItem& item, const char* key) {
  if (!item.IsValid()) return 0;
  const char* text = item.settings[key];
  // Checking the first character rejects leading spaces and signs, which strtoull would accept
  // ("-1" would wrap around). Trailing text such as ".bird" ends the number.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // A value past 32 bits gives 0, not a truncated build.
  return errno == 0 && value <= UINT32_MAX ? uint32_t(value) : 0;
}

// Used to show a serial and to name the folder that a device missing from the store would get.
std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIX32, value);
  return text;
}

// MISMATCH and UNREADABLE are the two outcomes Plan_Update counts as failures.
const char* check_text(UpdaterStoreItem::HashCheck check) {
  switch (check) {
    case UpdaterStoreItem::HashCheck::VERIFIED: return "SHA-256 verified";
    case UpdaterStoreItem::HashCheck::UNVERIFIED: return "no SHA-256 recorded: unverified";
    case UpdaterStoreItem::HashCheck::MISMATCH: return "SHA-256 MISMATCH: the update would refuse it";
    case UpdaterStoreItem::HashCheck::UNREADABLE: return "SHA-256 record unreadable: the update would refuse it";
  }
  return "";
}

// Prints "none" when the file has no block of this type; otherwise it prints one line per block,
// numbered from 1.
void show_blocks(UpdaterDisplayInterface& display, const BirdFile& file, uint8_t type, const char* kind) {
  const std::vector<BirdBlock> blocks = file.FindBlocks(type);
  if (blocks.empty()) display.message(INFO, "  %s blocks: none", kind);
  unsigned n = 1;
  for (const BirdBlock& block : blocks) {
    // The block carries its 4-byte load address before the image.
    display.message(INFO, "  %s block %u of %u: %" PRIu32 " bytes at 0x%08" PRIX32, kind, n++,
                    unsigned(blocks.size()), block.length - 4, block.address);
  }
}

// The blocks of a loaded file; false (after the reason) when it cannot be
// loaded.
bool show_file(UpdaterDisplayInterface& display, const std::string& path) {
  // A file that fails VerifyFile is never opened; both kinds of failure print the same error. The
  // version line is left out when the file carries no version.
  Result<BirdFile> file = BirdFile::VerifyFile(path) ? BirdFile::Open(path) : Result<BirdFile>(Failure{"no BIRD file"});
  if (!file) {
    display.message(ERROR, "Cannot read BIRD file %s: the update would fail", path.c_str());
    return false;
  }
  if (!file->GetVersion().empty()) display.message(INFO, "  Version:   %s", file->GetVersion().c_str());
  show_blocks(display, *file, BirdFile::LOADER_BLOCK, "Loader");
  show_blocks(display, *file, BirdFile::FIRMWARE_BLOCK, "Firmware");
  return true;
}

}  // namespace

bool Updater::Plan_Update(const PlanRequest& r) {
  const bool recover = r.transport == kPlanTransportRecover;
  display.message(INFO, "Plan (nothing is downloaded and no module is touched):");
  if (r.serial != 0) {
    display.message(INFO, "  Module:    %08" PRIX32, r.serial);
  } else {
    display.message(INFO, "  Module:    the one the boot ROM's fingerprint names");
  }
  if (recover) {
    display.message(INFO, "  Transport: recovery through the boot ROM on serial port %s at %" PRIu32 " baud",
                    r.serial_port.c_str(), r.baud_rate);
  } else if (r.router_serial != 0) {
    display.message(INFO, "  Transport: through routing module %08" PRIX32 " (USB, else TCP/IP), found on its network",
                    r.router_serial);
  } else {
    display.message(INFO, "  Transport: USB, else TCP/IP");
  }

  // With no store the plan fails after the module and transport lines. item stays invalid when the
  // serial is 0 or the device is not stored.
  auto store = _createUpdaterStore(display, store_path, "Plan_Update");
  if (!store) return false;
  UpdaterStoreItem item;
  if (r.serial != 0) store->FindDevice(r.serial, &item);
  // A known device uses its store entry. Otherwise the folder is built from the store path and the
  // hex serial, or "?" when no serial is given.
  const std::string folder =
      item.IsValid() ? BuildPath(item.path.c_str(), item.name.c_str(), nullptr)
                     : BuildPath(store_path.c_str(), (r.serial != 0 ? hex8(r.serial) : std::string("?")).c_str(), nullptr);

  uint32_t build = 0;
  // No end check: "400x" gives 400, and text without leading digits gives 0, which is treated as
  // no build given.
  if (!r.build.empty()) build = uint32_t(std::strtoul(r.build.c_str(), nullptr, 10));
  bool ok = true;

  if (r.download) {
    if (build != 0) {
      display.message(INFO, "  Download:  build %" PRIu32 " from %s into %s/%" PRIu32 ".bird (with its SHA-256)",
                      build, server_url.c_str(), folder.c_str(), build);
    } else {
      display.message(INFO, "  Download:  the newest build %s names, into %s (with its SHA-256)", server_url.c_str(),
                      folder.c_str());
    }
  }
  // A download-only request ends here with success.
  if (!r.update) return true;

  // The build comes from a given file first, then from a download of the newest build (its blocks
  // unknown yet), then from -b or a stored fallback.
  if (!r.bird_file.empty()) {
    display.message(INFO, "  Build:     from the given file %s (no SHA-256 check)", r.bird_file.c_str());
    ok = show_file(display, r.bird_file);
  } else if (r.download && build == 0) {
    display.message(INFO, "  Build:     the downloaded one; its blocks are known after the download");
  } else {
    const char* source = "given with -b";
    bool fallback = false;
    // With no build given, recovery names the build from the fingerprint; nothing is checked, so
    // ok stays true.
    if (build == 0 && recover) {
      display.message(INFO, "  Build:     the one %s names for the fingerprint, downloaded when not stored",
                      server_url.c_str());
      display.message(INFO, "  Blocks:    known after the fingerprint is read");
    } else {
      // The fallback tries LATEST_DOWNLOAD, then LATEST_TRANSFER, so "400.bird" gives
      // folder/400.bird. When neither names a build the plan fails at once, without the reboot
      // line.
      if (build == 0) {
        display.message(INFO, "  Build:     the newest %s names, when it is stored", server_url.c_str());
        fallback = true;
        build = settings_build(item, "LATEST_DOWNLOAD");
        source = "the latest download";
        if (build == 0) {
          build = settings_build(item, "LATEST_TRANSFER");
          source = "the latest transfer";
        }
        if (build == 0) {
          display.message(ERROR, "  Otherwise: no build: the update would fail unless the server's newest is stored");
          return false;
        }
      }
      const std::string name = std::to_string(build) + ".bird";
      const std::string path = folder + "/" + name;
      if (r.download) {
        display.message(INFO, "  Build:     %" PRIu32 ", the download; the file now stored there:", build);
      } else {
        display.message(INFO, "  %s %" PRIu32 " (%s) from the store: %s",
                        fallback ? "Otherwise:" : "Build:    ", build, source, path.c_str());
      }
      // When a download is planned, the stored file's hash is not checked, because the download
      // writes the image and its record anew.
      if (item.IsValid() && item.FileExists(name.c_str())) {
        if (!r.download) {
          const UpdaterStoreItem::HashCheck check = item.CheckBirdFile(name.c_str());
          display.message(INFO, "  Image:     %s", check_text(check));
          if (check == UpdaterStoreItem::HashCheck::MISMATCH || check == UpdaterStoreItem::HashCheck::UNREADABLE)
            ok = false;
        }
        // show_file runs even after a hash failure so the blocks are still listed; ok stays false
        // if either check failed.
        ok = show_file(display, path) && ok;
      } else if (r.download) {
        display.message(INFO, "  Blocks:    known after the download");
      } else if (recover) {
        display.message(INFO, "  Download:  build %" PRIu32 " from %s, as it is not stored", build,
                        server_url.c_str());
      } else {
        display.message(ERROR, "  Build %" PRIu32 " is not stored: the update would fail", build);
        ok = false;
      }
    }
  }
  // Recovery plans end without the reboot-wait line.
  if (recover) return ok;
  if (r.return_check) {
    // kReturnWaitMs is shown in whole seconds, truncated.
    display.message(INFO, "  Then:      wait up to %u s after the reboot for the module to run the new build",
                    unsigned(kReturnWaitMs / 1000));
  } else {
    display.message(INFO, "  Then:      no wait for the module after the reboot (--no-return-check)");
  }
  return ok;
}
