#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Console.h"
#include "cli/Log.h"
#include "flows/Updater.h"
#include "platform/aError.h"
#include "serverclient/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

namespace {

// A decimal build number that fits 32 bits, digits only.
bool parse_build(const std::string& text, uint32_t& build) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  build = static_cast<uint32_t>(value);
  return true;
}

// What the server's build lists and answers hold: leading digits count, as
// strtoul reads them; anything else is 0 and logged.
uint32_t build_from_text(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0 || value > UINT32_MAX) {
    Log::log(DEBUG_APP, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return static_cast<uint32_t>(value);
}

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  ctime_r(&now, text);
  std::string stamp(text);
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

// Why downloaded bytes must not be filed as a build, or "" when they may:
// they must load as a BIRD file and pass the checks made before flashing, so
// that a damaged, cut or mislabelled image never enters the store.
std::string unstorable_bird(const unsigned char* bytes, size_t length) {
  BirdFile file;
  if (!file.LoadBytes(bytes, length)) return "not a BIRD file";
  // Recovery loaders come as files of loader blocks alone: which blocks a
  // build needs is the using flow's check.
  return file.Problem(0);
}

// Whether the server's build list for the device holds `build`.
bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
  UpdateServerRequest::BuildList builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
  for (const auto& entry : builds) {
    if (build_from_text(entry.first) == build) return true;
  }
  return false;
}

// Checks the build with the server unless told to skip that.
bool _validate_build(UpdaterDisplayInterface& display, uint32_t serial, uint32_t build, bool skip, const char* url) {
  using Level = UpdaterDisplayInterface::Level;
  if (skip) {
    display.message(Level::LEVEL_INFO, "Override specified, skipping validation of build %u", build);
    return true;
  }
  display.message(Level::LEVEL_INFO, "Validating build %u with server", build);
  if (!_valid_build(serial, build, url)) {
    display.message(Level::LEVEL_ERROR, "No valid build %u", build);
    return false;
  }
  display.message(Level::LEVEL_INFO, "Build %u is valid", build);
  return true;
}

// Fetches the image into `answer` on a worker, so that the spinner keeps
// turning. The worker decodes the image as it arrives, so the Base64 text is
// never held whole; it writes only `answer` and the promise, and `answer` is
// read only after the join. True when the request succeeded.
bool _download_image(UpdaterDisplayInterface& display, uint32_t serial, const std::string& firmware_id,
                     const std::string& build, const std::string& url, bool noCal, BuildAnswerDecoder& answer) {
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::thread worker([serial, &firmware_id, &build, &answer, &url, noCal, promise = std::move(done)]() mutable {
    promise.set_value(
        UpdateServerRequest::GetBuild(serial, firmware_id.c_str(), build.c_str(), answer, url.c_str(), noCal));
  });
  display.update_spinner(true, "Downloading");
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    display.update_spinner(true, "Downloading");
  }
  display.update_spinner(false, "Downloading");
  const bool downloaded = result.get();
  worker.join();
  return downloaded;
}

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string build_text, bool overrideValidation, bool noCal) {
  using Level = UpdaterDisplayInterface::Level;
  uint32_t build = 0;
  if (!build_text.empty() && !parse_build(build_text, build)) {
    display.message(Level::LEVEL_ERROR, "Build number '%s' must be an number", build_text.c_str());
    return 0;
  }
  if (serial == 0) {
    display.message(Level::LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = server_url.c_str();
  if (!UpdateServerRequest::ping(url)) {
    display.message(Level::LEVEL_ERROR, "Server request failed for %s", url);
    return 0;
  }

  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem item;
  if (!store->FindDevice(serial, &item)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    Result<UpdaterStoreItem> added = store->AddDevice(serial);
    if (!added) {
      display.message(Level::LEVEL_ERROR, "Could not create directory for storing BIRD file");
      return 0;
    }
    item = std::move(*added);
  }

  if (item.settings.failed) {
    display.message(Level::LEVEL_ERROR, "Cannot read settings file %s", item.settings.filename.c_str());
    return 0;
  }

  std::string server_build;
  std::string firmware_id;
  if (!UpdateServerRequest::QueryBuild(serial, server_build, firmware_id, url)) {
    display.message(Level::LEVEL_ERROR, "No build information for device");
    return 0;
  }
  if (build == 0) build = build_from_text(server_build);

  display.message(Level::LEVEL_INFO, "Retrieving build %u", build);
  if (!_validate_build(display, serial, build, overrideValidation, url)) return 0;

  const std::string download_build = std::to_string(build);
  BuildAnswerDecoder answer;
  const bool downloaded = _download_image(display, serial, firmware_id, download_build, server_url, noCal, answer);
  if (!downloaded) display.message(Level::LEVEL_ERROR, "Download failed");
  // A failed transfer may have decoded the beginning of an image: it counts
  // as no image at all, like a text that is not Base64 or not a BIRD file.
  std::vector<unsigned char>& bytes = answer.image();
  const std::string problem = downloaded && answer.image_valid() ? unstorable_bird(bytes.data(), bytes.size())
                                                                  : std::string("no image");
  if (!problem.empty()) {
    Log::log(DEBUG_APP, "Downloaded build %u refused: %s\n", build, problem.c_str());
    display.message(Level::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  const std::string name = download_build + ".bird";
  const std::string stamp = now_text();
  // The store writes through a temporary file: a build's name never holds
  // a partial image, and a failed write leaves the old file as it was.
  // Its SHA-256 goes beside it, so that an update can tell the image it
  // sends is the one that was downloaded.
  bool recordFailed = false;
  const aErr err =
      item.WriteFileWithHash(name.c_str(), bytes.data(), static_cast<unsigned long>(bytes.size()), recordFailed);
  if (err != aErrNone && recordFailed) {
    display.message(Level::LEVEL_ERROR, "Downloaded build %u, but could not record its SHA-256 in %s", build,
                    UpdaterStoreItem::HashName(item.path + "/" + item.name + "/" + name).c_str());
    return 0;
  }
  if (err != aErrNone) {
    display.message(Level::LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(err));
    return 0;
  }

  item.settings.Add("LATEST_DOWNLOAD", name.c_str());
  item.settings.Add("LAST_DOWNLOAD_DATE", stamp.c_str());
  // A build on disk that the settings do not name would never be chosen.
  if (!item.settings.Save(nullptr)) {
    display.message(Level::LEVEL_ERROR, "Downloaded build %u, but could not record it in %s", build,
                    item.settings.filename.c_str());
    return 0;
  }
  return build;
}

BuildMap Updater::Get_BuildList(uint32_t serial) {
  BuildMap builds;
  if (!UpdateServerRequest::ping(server_url.c_str())) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
    return builds;
  }
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve builds for %08" PRIX32, serial);
  }
  return builds;
}

BuildMap Updater::Get_BuildListLocal(uint32_t serial) {
  BuildMap builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (auto& item : items) {
    // A build's SHA-256 record is part of the build, not a build.
    if (UpdaterStoreItem::IsHashName(item.name)) continue;
    const size_t suffix = item.name.find(".bird");
    const std::string key = item.name.substr(0, suffix);
    std::string version;
    if (item.IsValid()) {
      const std::string file = (std::filesystem::path(item.path) / item.name).string();
      if (BirdFile::VerifyFile(file)) {
        // A file with a good header can still fail to load; it is listed
        // with an empty version rather than ending the listing.
        const Result<BirdFile> bird = BirdFile::Open(file);
        if (bird) {
          version = bird->GetVersion();
        } else {
          Log::log(DEBUG_Updater, "Could not load birdfile %s: %s\n", file.c_str(), bird.reason().c_str());
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", file.c_str());
      }
    }
    builds.emplace(key, version);
  }
  return builds;
}

BuildMap Updater::Get_BuildChecksLocal(uint32_t serial) {
  BuildMap checks;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildChecksLocal");
  if (!store) return checks;
  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) return checks;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  bool recorded = false;
  for (auto& item : items) {
    if (UpdaterStoreItem::IsHashName(item.name)) {
      recorded = true;
      continue;
    }
    const std::string suffix = ".bird";
    if (item.name.size() <= suffix.size() || item.name.compare(item.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const char* verdict = "unreadable";
    switch (device.CheckBirdFile(item.name.c_str())) {
      case UpdaterStoreItem::HashCheck::VERIFIED: verdict = "verified"; break;
      case UpdaterStoreItem::HashCheck::UNVERIFIED: verdict = "unverified"; break;
      case UpdaterStoreItem::HashCheck::MISMATCH: verdict = "damaged"; break;
      case UpdaterStoreItem::HashCheck::UNREADABLE: break;
    }
    checks.emplace(item.name.substr(0, item.name.size() - suffix.size()), verdict);
  }
  if (!recorded) checks.clear();
  return checks;
}

std::string Updater::Get_JWT(uint32_t serial) {
  std::string token;
  if (!UpdateServerRequest::ping(server_url.c_str())) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
    return token;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve jwt for %08" PRIX32, serial);
    token.clear();
  }
  return token;
}

void _display_builds(CLI_Display& display, BuildMap& builds, uint32_t serial) {
  _display_build_rows(display, UpdateServerRequest::SortBuildsByVersion(builds), serial);
}

void _display_checked_builds(CLI_Display& display, BuildMap& builds, BuildMap& checks, uint32_t serial) {
  const auto rows = UpdateServerRequest::SortBuildsByVersion(builds);
  if (rows.empty()) {
    _display_build_rows(display, rows, serial);
    return;
  }
  using Level = UpdaterDisplayInterface::Level;
  display.message(Level::LEVEL_INFO, "Build List for device [%08" PRIX32 "]:\n", serial);
  display.message(Level::LEVEL_INFO, "%-15.15s\t%-15.15s\t%s", "Build", "Version", "SHA-256");
  for (const auto& [build, version] : rows) {
    // Entries that are no builds ("notes.txt") have no check to show.
    const auto check = checks.find(build);
    if (check == checks.end()) {
      display.message(Level::LEVEL_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
    } else {
      display.message(Level::LEVEL_INFO, "%-15.15s\t%-15.15s\t%s", build.c_str(), version.c_str(),
                      check->second.c_str());
    }
  }
}
