// A small text-backed dictionary: the settings file of a device directory.
//
// The file holds one "key=value\n" line per entry, in key order; nothing else
// (no header, comments, quoting or escaping). Reading skips lines shorter
// than 3 characters, lines beginning with "#", lines without "=" and lines
// longer than the 2048-byte line buffer; white space around key and value is
// dropped; a later line with the same key wins.
//
// Values are text; the typed getters convert on the way out and, like a map's
// operator[], insert an absent key with an empty value (a later Save writes
// it as "KEY="). `dirty` records changes; Save stamps UPDATED_TIME only when
// it is set.
//
// Saving replaces the file atomically: the entries go to a temporary file in
// the same directory, which is flushed to disk and renamed over the old one.
// A crash or a full disk mid-save leaves the old file as it was.
//
// Several processes may share a file (a download beside an update): Save
// locks the file's directory, reads the file again and writes what it holds
// with this store's own changes on top, so that no process drops what
// another one recorded meanwhile.
//
// Errors: nothing throws. A file that exists but cannot be read (no
// permission, not a regular file) sets `failed` and is never replaced; Save
// reports whether the entries reached the disk. Failures are logged under
// DEBUG_Attributes, and a failed Save keeps `dirty`.
//
// Thread safety: none; a store belongs to one thread. Copies are independent.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/aError.h"
#include "platform/aFile.h"

class KeyValueStore {
 public:
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
  // Longest line read, terminator included.
  static constexpr size_t LINE_BUFFER_SIZE = 2048;

  // Loads `path` when it is not null (creating the file when it is missing).
  explicit KeyValueStore(const char* path = nullptr);
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = default;
  KeyValueStore& operator=(const KeyValueStore&) = default;

  // The value, or null when absent; the pointer is valid until the entry
  // changes. Does not insert.
  const char* operator[](const char* key) const;
  // The value, else `fallback` (or "" for a null fallback). Does not insert.
  std::string GetString(const char* key, const char* fallback) const;
  // Typed reads of a present, non-empty value, else `fallback`. An absent key
  // is inserted with an empty value; `dirty` is not changed.
  int GetInt(const char* key, int fallback);          // atoi
  unsigned GetHex(const char* key, unsigned fallback);  // base 16, "0x" allowed
  bool GetBOOL(const char* key, bool fallback);       // atoi != 0: "true" is false
  double GetDouble(const char* key, double fallback);  // atof

  // Store a value ("%d", "%f", as given, "0x%08X"); set `dirty` when the key
  // was absent or its text changes. False for a null key, and for an entry
  // that Load could not read back (a line feed, carriage return or zero byte
  // in it, an "=" in the key, or a line longer than LINE_BUFFER_SIZE - 1):
  // such an entry is not stored, and the next Save fails rather than let it
  // go unrecorded.
  bool Add(const char* key, int value);
  bool Add(const char* key, double value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, const std::string& value);
  bool AddHex(const char* key, unsigned value);
  // Copies every entry of `other`, replacing equal keys; dirty when `other`
  // has entries.
  bool Add(const KeyValueStore& other);
  // Removes every entry and sets `dirty`.
  bool Clear();

  // Reads `path` into the store (entries already present stay unless a line
  // replaces them). A missing file is created with CREATED_TIME and
  // UPDATED_TIME when possible; one that exists but cannot be read sets
  // `failed` and is left alone. Afterwards `filename` is `path` and `dirty`
  // is false.
  void Load(const char* path);
  // Writes the entries to `path` (null: to `filename`, or ".settings" when
  // there is none), first stamping UPDATED_TIME when dirty, merged over what
  // the file holds by then (see above). False when nothing was written: the
  // file could not be read before (`failed`), or written now. Clears `dirty`
  // on success.
  bool Save(const char* path);

  // Parses one line as Load reads it; false for a line that holds no entry.
  static bool ParseLine(const char* line, std::string& key, std::string& value);
  // The local time as ctime() writes it, without the line feed.
  static std::string Timestamp();

  std::string filename;
  std::map<std::string, std::string> entries;
  bool dirty = false;
  // The file exists but could not be read: its records are unknown here.
  bool failed = false;

 private:
  // Values stored since the last Load or Save: what Save lays over the file.
  std::map<std::string, std::string> changes;
  bool cleared = false;
  // An entry was refused since the last Save: what was asked cannot be
  // recorded.
  bool refused = false;
};

// Replaces `path` with what `write` puts into a temporary file beside it,
// flushed to disk before the rename, so that readers find either the old
// file or the complete new one. The temporary name begins with "." and holds
// no part of the target's name. On any failure the temporary file is
// removed and `path` is untouched.
//   aErrNotFound  `path` exists but is not a writable regular file, or the
//                 temporary file cannot be created (errno tells why)
//   aErrIO        flushing, syncing or renaming failed
//   other         the error `write` returned
aErr _replace_file(const char* path, const std::function<aErr(aFileHandle)>& write);
