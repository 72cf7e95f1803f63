/*
 * Implements the store on the platform's directory listing: each look-up walks a directory with
 * aDirectory_List and a callback given a context pointer, cuts each entry path down to its final
 * name, and builds UpdaterStoreItem values whose path is the entry's directory. File writes go
 * through _replace_file with a lambda that writes into the handle it receives. WriteFileWithHash
 * keeps a build and its ".sha256" record consistent by removing a stale record before touching the
 * build and restoring it when the build cannot be written; CheckBirdFile parses the record and
 * compares it with a fresh hash of the file.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cli/Log.h"
#include "cli/path.h"
#include "platform/aDirectory.h"
#include "store/Sha256.h"

namespace {

// Any stat failure, not only a missing path, leads to aDirectory_Ensure with 0755, which also
// makes missing parents; an existing non-directory is refused rather than reused.
Status _ensure_directory(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    const aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
      return Failure{"UpdaterStore: Could not create directory " + path + " error " + std::to_string(err)};
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    return Done{};
  }
  if (!S_ISDIR(status.st_mode)) return Failure{"UpdaterStore: " + path + " exists and is a file"};
  Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  return Done{};
}

// Eight upper-case hex digits, zero-padded: 0x1234 gives "00001234", 0x40F5849A gives "40F5849A".
std::string _serial_name(unsigned serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", serial);
  return name;
}

// The entry's own name: the listing hands over "directory/name".
const char* _entry_name(const char* fullPath) {
  const char* slash = std::strrchr(fullPath, '/');
  return slash != nullptr ? slash + 1 : fullPath;
}

UpdaterStoreItem _item_for(const char* fullPath, bool isDirectory) {
  const char* name = _entry_name(fullPath);
  // The directory is everything before the last slash: for "/s/40F5849A" the name starts at offset
  // 3, so the length is 3 - 1 = 2 and dir is "/s"; a path without a slash gives an empty dir.
  const std::string dir(fullPath, size_t(name - fullPath) - (name != fullPath ? 1 : 0));
  return UpdaterStoreItem(dir.c_str(), name, isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
}

// Carried through aDirectory_List's void pointer into _find_item: the name sought, an optional
// item to fill, and whether a match was seen.
struct FindContext {
  bool found = false;
  const char* search = nullptr;
  UpdaterStoreItem* item = nullptr;
};

bool _find_item(const aDirectoryListData* entry, void* reference) {
  FindContext* context = static_cast<FindContext*>(reference);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           int(entry->isDirectory), int(entry->size), context->search);
  // Only the entry's own name counts: the directories above it (the store's
  // root among them) may contain any text, a serial number included.
  const char* name = _entry_name(entry->path);
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  // Exactly the name: "40F5849A.old" beside "40F5849A" is a backup, not
  // the device.
  if (std::strcmp(name, context->search) != 0) return true;
  // Returns false on the first exact match; the item is filled only when the caller passed one.
  context->found = true;
  if (context->item != nullptr) *context->item = _item_for(entry->path, entry->isDirectory != 0);
  return false;
}

bool _find_items(const aDirectoryListData* entry, void* reference) {
  auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, int(entry->isDirectory),
           int(entry->size));
  const char* name = _entry_name(entry->path);
  // Only a leading dot hides an entry: ".settings" and leftover temporaries are skipped, while
  // "<build>.bird.sha256" records are appended like builds.
  if (name[0] == '.') return true;
  items->push_back(_item_for(entry->path, entry->isDirectory != 0));
  return true;
}

// aDirectory_List's own result is not used, so a directory that cannot be listed gives the same
// false as one without the name.
bool _find(const std::string& dir, const char* search, UpdaterStoreItem* item) {
  FindContext context;
  context.search = search;
  context.item = item;
  aDirectory_List(dir.c_str(), _find_item, &context);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", context.found ? "Found" : "Not Found", search);
  return context.found;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem() : type(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* path_, const char* name_, store_item_t type_)
    : path(path_ != nullptr ? path_ : ""), name(name_ != nullptr ? name_ : ""), type(type_) {
  // Every item, file entries included, loads settings from path/name/.settings.
  settings.Load(BuildPath(path.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !path.empty() && !name.empty(); }

bool UpdaterStoreItem::FileExists(const char* file) {
  if (file == nullptr) return false;
  return _find(BuildPath(path.c_str(), name.c_str(), nullptr), file, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length) {
  if (data == nullptr || file == nullptr) return aErrNotFound;
  const std::string full = BuildPath(path.c_str(), name.c_str(), file, nullptr);
  // A short write counts as aErrIO even when aFile_Write itself reports no error.
  return _replace_file(full.c_str(), [&](aFileHandle handle) {
    size_t written = 0;
    const aErr err = aFile_Write(handle, data, length, &written);
    if (err != aErrNone) return err;
    return written == length ? aErrNone : aErrIO;
  });
}

bool UpdaterStoreItem::IsHashName(const std::string& entry) {
  const std::string suffix = std::string(".bird") + kHashSuffix;
  // The entry must be strictly longer than ".bird.sha256", so the suffix alone is not a record
  // name.
  return entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
}

aErr UpdaterStoreItem::WriteFileWithHash(const char* file, const unsigned char* data, unsigned long length,
                                         bool& recordFailed) {
  recordFailed = false;
  if (data == nullptr || file == nullptr) return aErrNotFound;
  Sha256 hash;
  hash.Update(data, length);
  // The record holds the bare file name, not the full path, so sha256sum -c works from inside the
  // device directory.
  const std::string line = Sha256_Line(Sha256::Hex(hash.Finish()), file);
  const std::string record = BuildPath(path.c_str(), name.c_str(), HashName(file).c_str(), nullptr);
  // An earlier record that names other bytes goes first: a file replaced
  // while its old record stayed would read as damaged.
  std::string earlier;
  if (std::FILE* in = std::fopen(record.c_str(), "rb")) {
    char text[256] = "";
    // Up to 255 bytes of the earlier record are kept, both for the comparison and for restoring it
    // below.
    earlier.assign(text, std::fread(text, 1, sizeof text - 1, in));
    std::fclose(in);
  }
  // An identical record is kept; a differing one must be gone before the build is replaced, and a
  // removal failing for any reason but absence stops here with aErrIO, before the build is
  // touched.
  if (earlier != line && unlink(record.c_str()) != 0 && errno != ENOENT) {
    Log::log(DEBUG_Updater, "UpdaterStore: cannot remove the old record %s\n", record.c_str());
    return aErrIO;
  }
  const aErr written = WriteFile(file, data, length);
  if (written != aErrNone) {
    // The old file stayed as it was: so does its record, as far as it can.
    if (!earlier.empty() && earlier != line) {
      _replace_file(record.c_str(), [&earlier](aFileHandle handle) {
        size_t done = 0;
        const aErr err = aFile_Write(handle, earlier.data(), earlier.size(), &done);
        return err != aErrNone ? err : (done == earlier.size() ? aErrNone : aErrIO);
      });
    }
    return written;
  }
  // The file was rewritten with the same bytes, so the record already matches.
  if (earlier == line) return aErrNone;
  const aErr recorded = _replace_file(record.c_str(), [&line](aFileHandle handle) {
    size_t done = 0;
    const aErr err = aFile_Write(handle, line.data(), line.size(), &done);
    if (err != aErrNone) return err;
    return done == line.size() ? aErrNone : aErrIO;
  });
  // The build is new and any differing old record is gone, so a failed record leaves the file
  // unverified rather than mismatched.
  if (recorded != aErrNone) recordFailed = true;
  return recorded;
}

UpdaterStoreItem::HashCheck UpdaterStoreItem::CheckBirdFile(const char* file, std::string* detail) {
  const std::string full = BuildPath(path.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
  if (detail != nullptr) *detail = full;
  const std::string record = full + kHashSuffix;
  struct stat status;
  // Only a missing record means UNVERIFIED; any other stat error is UNREADABLE.
  if (stat(record.c_str(), &status) != 0) return errno == ENOENT ? HashCheck::UNVERIFIED : HashCheck::UNREADABLE;
  std::string text;
  // If the record cannot be opened, text stays empty and the parse below yields UNREADABLE.
  if (std::FILE* in = std::fopen(record.c_str(), "rb")) {
    char buffer[256] = "";
    text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, in));
    std::fclose(in);
  }
  std::string expected;
  if (!Sha256_ParseLine(text, expected)) return HashCheck::UNREADABLE;
  const Result<std::string> actual = Sha256_File(full);
  if (!actual) return HashCheck::UNREADABLE;
  // Both sides are lower-case hex: ParseLine lower-cases the record and Sha256_File returns Hex
  // output.
  return *actual == expected ? HashCheck::VERIFIED : HashCheck::MISMATCH;
}

Result<BirdFile> UpdaterStoreItem::ReadBirdFile(const char* file) {
  const std::string full = BuildPath(path.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
  // The header check runs first, so a missing file also fails with "Invalid bird <path>".
  if (!BirdFile::VerifyFile(full)) return Failure{"Invalid bird " + full};
  return BirdFile::Open(full);
}

Result<UpdaterStore> UpdaterStore::Open(const char* base) {
  UpdaterStore store(base != nullptr ? base : "");
  const Status made = _ensure_directory(store.base);
  if (!made) return Failure{made.reason()};
  return store;
}

Result<UpdaterStoreItem> UpdaterStore::AddDevice(unsigned serial) { return AddDevice(_serial_name(serial).c_str()); }

Result<UpdaterStoreItem> UpdaterStore::AddDevice(const char* name) {
  const Status made = _ensure_directory(BuildPath(base.c_str(), name, nullptr));
  if (!made) return Failure{made.reason()};
  // The constructor loads the device's .settings, so adding an existing device keeps its settings
  // as they were.
  return UpdaterStoreItem(base.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
  return FindDevice(_serial_name(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  if (name == nullptr) return false;
  return _find(base, name, item);
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem item;
  if (FindDevice(serial, &item)) {
    aDirectory_List(BuildPath(item.path.c_str(), item.name.c_str(), nullptr).c_str(), _find_items, &items);
  }
  return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& base,
                                                  const char* caller) {
  Result<UpdaterStore> store = UpdaterStore::Open(base.c_str());
  if (!store) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller != nullptr ? caller : "", store.reason().c_str());
    return nullptr;
  }
  // The opened store is moved onto the heap; on failure the Result's reason goes into the message
  // instead.
  return std::make_unique<UpdaterStore>(std::move(*store));
}
