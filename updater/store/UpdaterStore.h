// The local firmware store: one directory per device under a root, named by
// the device's serial number ("%08X"), holding the device's ".settings" and
// its BIRD files named "<build>.bird".
//
// There is no index and no cache: every query lists the directory again.
// Entries are matched by their own name (a substring test), never by the
// directories above them, so a root whose path happens to contain a serial
// number does not make that device appear.
//
// Writing a BIRD file goes through a synced temporary file that is renamed
// into place: a build's name never holds a partial image. Leftover temporary
// files begin with "." and are not listed as builds.
//
// A stored build may have its SHA-256 recorded beside it, in
// "<build>.bird.sha256" (one line as sha256sum writes it), written the same
// way. CheckBirdFile compares a file with its record before the file is used;
// a store written before records existed has none, and its builds are
// unverified rather than refused.
//
// Errors: UpdaterStore::Open and AddDevice fail (Result) when a directory
// cannot be made or is a file; ReadBirdFile fails with "Invalid bird <path>"
// or BirdFile's own reason; WriteFile returns an aErr; look-ups report false
// for directories that cannot be listed. Log lines go to DEBUG_Updater.
//
// Thread safety: none; objects belong to the thread that made them.
// Ownership: items are plain values (copies are independent).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Result.h"
#include "cli/UpdaterDisplayInterface.h"
#include "platform/aError.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"

enum store_item_t {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NONE = 2,
};

// One entry of the store (a device directory or a file in one) and that
// entry's settings, from path/name/.settings.
class UpdaterStoreItem {
 public:
  // Empty and invalid; settings detached from any file.
  UpdaterStoreItem();
  // Loads (and, when missing, creates) path/name/.settings.
  UpdaterStoreItem(const char* path, const char* name, store_item_t type);

  // Both path and name are set.
  bool IsValid() const;
  // Whether path/name holds an entry whose name contains `file`.
  bool FileExists(const char* file);
  // Replaces path/name/file with the bytes, atomically and synced.
  //   aErrNotFound  null data, or the file cannot be created
  //   aErrIO        the bytes could not all be written, flushed or renamed
  //   other         aFile_Write's error
  aErr WriteFile(const char* file, const unsigned char* data, unsigned long length);
  // Replaces path/name/file with the bytes and then path/name/file.sha256
  // with their SHA-256, each atomically and synced. The errors of WriteFile;
  // `recordFailed` tells whether the file was written and its record was not
  // (a record left from an earlier file is then removed, so that the new
  // file reads as unverified instead of damaged). When the file itself
  // cannot be written, the earlier file and its record stay.
  aErr WriteFileWithHash(const char* file, const unsigned char* data, unsigned long length, bool& recordFailed);

  enum class HashCheck {
    VERIFIED,    // the file's SHA-256 is the recorded one
    UNVERIFIED,  // no record beside the file
    MISMATCH,    // the file differs from its record
    UNREADABLE,  // the file or its record cannot be read, or the record is no hash
  };
  // Compares path/name/file with its record, reading the file in pieces.
  // `detail` (when not null) receives the file's full path.
  HashCheck CheckBirdFile(const char* file, std::string* detail = nullptr);
  // The record's name for a stored file, and whether `entry` names the
  // record of a BIRD file ("<anything>.bird.sha256").
  static std::string HashName(const std::string& file) { return file + kHashSuffix; }
  static bool IsHashName(const std::string& entry);
  static constexpr const char kHashSuffix[] = ".sha256";

  // BirdFile of path/name/file; fails with "Invalid bird " + full path when
  // the header does not verify, or with BirdFile's own reason.
  Result<BirdFile> ReadBirdFile(const char* file);

  std::string path;
  std::string name;
  store_item_t type;
  KeyValueStore settings;
};

class UpdaterStore {
 public:
  // The store at `base`: creates the root and its parents (0755) when
  // missing; fails when that fails or the root is a file.
  static Result<UpdaterStore> Open(const char* base);

  const char* BasePath() const { return base.c_str(); }

  // The device's directory, created (with its settings) when missing.
  // Fails like Open.
  Result<UpdaterStoreItem> AddDevice(unsigned serial);
  Result<UpdaterStoreItem> AddDevice(const char* name);

  // Looks for an entry of the root whose name contains `name`; fills `item`
  // (when not null) on a match.
  bool FindDevice(unsigned serial, UpdaterStoreItem* item);
  bool FindDevice(const char* name, UpdaterStoreItem* item);

  // Appends one item per visible entry of the device's directory (hidden
  // names, ".settings" among them, are skipped); `items` is unchanged when
  // the device is unknown. Always true.
  bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items);

  std::string base;

 private:
  explicit UpdaterStore(std::string base_) : base(std::move(base_)) {}
};

// The store at `base`, or null after printing "Failed to Create UpdaterStore
// in: <caller> - Exception: <text>" at error level.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& base,
                                                  const char* caller);
