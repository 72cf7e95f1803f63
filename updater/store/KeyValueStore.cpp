#include "store/KeyValueStore.h"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/Log.h"

namespace {

// fsync through a descriptor of its own: the file layer has no flush to disk.
bool _sync_path(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

constexpr const char kPartialPrefix[] = ".partial.";

// Removes the temporary files that a killed process left in `dir`: those
// whose writer (the process id in the name) no longer runs. A live writer's
// file is never touched.
void _remove_stale_temporaries(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, kPartialPrefix, sizeof kPartialPrefix - 1) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name + sizeof kPartialPrefix - 1, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '.') continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(listing), name, 0);
  }
  closedir(listing);
}

}  // namespace

aErr _replace_file(const char* path, const std::function<aErr(aFileHandle)>& write) {
  static std::atomic<unsigned> counter{0};
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
  const std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                           kPartialPrefix + std::to_string(getpid()) + "." + std::to_string(counter++);
  _remove_stale_temporaries(dir);

  // The rename would replace a file that may not be written to, or a folder
  // or device in the file's place; refuse it as opening it for writing would.
  struct stat status;
  if (stat(target.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
      return aErrNotFound;
    }
    if (access(target.c_str(), W_OK) != 0) return aErrNotFound;
  }
  aFileHandle file = aFile_Open(temp.c_str(), aFileModeWrite);
  if (file == nullptr) return aErrNotFound;
  aErr err = write(file);
  int saved = errno;
  // Closing flushes the stdio buffer: a full disk shows up here at the latest.
  const aErr closed = aFile_Close(&file);
  if (err == aErrNone && closed != aErrNone) {
    err = aErrIO;
    saved = errno;
  }
  if (err == aErrNone && !_sync_path(temp.c_str(), O_RDONLY)) {
    err = aErrIO;
    saved = errno;
  }
  if (err == aErrNone && std::rename(temp.c_str(), target.c_str()) != 0) {
    err = aErrIO;
    saved = errno;
  }
  if (err != aErrNone) {
    unlink(temp.c_str());
    errno = saved;
    return err;
  }
  // The rename itself survives a power loss only once the directory is synced.
  _sync_path(dir.c_str(), O_RDONLY | O_DIRECTORY);
  return aErrNone;
}

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

KeyValueStore::~KeyValueStore() { entries.clear(); }

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  const auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* fallback) const {
  const char* value = (*this)[key];
  if (value != nullptr) return value;
  return fallback != nullptr ? fallback : "";
}

int KeyValueStore::GetInt(const char* key, int fallback) {
  if (key == nullptr) return fallback;
  const std::string& value = entries[key];
  return value.empty() ? fallback : std::atoi(value.c_str());
}

unsigned KeyValueStore::GetHex(const char* key, unsigned fallback) {
  if (key == nullptr) return fallback;
  const std::string& value = entries[key];
  return value.empty() ? fallback : unsigned(std::strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool fallback) {
  if (key == nullptr) return fallback;
  const std::string& value = entries[key];
  return value.empty() ? fallback : std::atoi(value.c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double fallback) {
  if (key == nullptr) return fallback;
  const std::string& value = entries[key];
  return value.empty() ? fallback : std::atof(value.c_str());
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  if (key == nullptr) return false;
  // "key=value\n" must come back whole from Load, as this entry and no other.
  const std::string_view k(key);
  const bool readable = k.find_first_of("=\n\r") == std::string_view::npos &&
                        value.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos &&
                        k.size() + 1 + value.size() + 1 < LINE_BUFFER_SIZE;
  if (!readable) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - entry '%s' cannot be stored (%zu bytes)\n", key, value.size());
    refused = true;
    return false;
  }
  changes[key] = value;
  const auto it = entries.find(key);
  if (it == entries.end()) {
    entries.emplace(key, value);
    dirty = true;
  } else if (it->second != value) {
    it->second = value;
    dirty = true;
  }
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) {
  return Add(key, std::string(value != nullptr ? value : ""));
}

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) return true;
  for (const auto& [key, value] : other.entries) entries[key] = changes[key] = value;
  if (!other.entries.empty()) dirty = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  changes.clear();
  cleared = true;
  dirty = true;
  return true;
}

std::string KeyValueStore::Timestamp() {
  const std::time_t now = std::time(nullptr);
  char text[64] = {};
  if (ctime_r(&now, text) == nullptr) return std::string();
  std::string stamp = text;
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

bool KeyValueStore::ParseLine(const char* line, std::string& key, std::string& value) {
  if (line == nullptr || std::strlen(line) < 3 || line[0] == '#') return false;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const char* p = line;
  while (*p != '\0' && space(*p)) p++;
  const char* equals = std::strchr(p, '=');
  // A line without "=" is not something this store wrote: skip it.
  if (equals == nullptr) return false;
  const char* keyEnd = equals;
  while (keyEnd > p && space(keyEnd[-1])) keyEnd--;
  if (keyEnd == p) return false;
  const char* v = equals + 1;
  while (*v != '\0' && space(*v)) v++;
  const char* valueEnd = v + std::strlen(v);
  while (valueEnd > v && space(valueEnd[-1])) valueEnd--;
  key.assign(p, keyEnd);
  value.assign(v, valueEnd);
  return true;
}

namespace {

enum class ReadResult { READ, MISSING, UNREADABLE };

// Reads the entries of `path` into `into`. A folder, a pipe or a device in
// the file's place is unreadable without being opened (a pipe would block).
ReadResult _read_entries(const char* path, std::map<std::string, std::string>& into) {
  struct stat status;
  if (stat(path, &status) != 0) return errno == ENOENT ? ReadResult::MISSING : ReadResult::UNREADABLE;
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return ReadResult::UNREADABLE;
  }
  aFileHandle file = aFile_Open(path, aFileModeRead);
  if (file == nullptr) return errno == ENOENT ? ReadResult::MISSING : ReadResult::UNREADABLE;
  char line[KeyValueStore::LINE_BUFFER_SIZE];
  std::string key, value;
  bool overlong = false;
  ReadResult result = ReadResult::READ;
  for (;;) {
    size_t length = 0;
    const aErr err = aFile_ReadLine(file, line, sizeof line, &length);
    if (err == aErrOverrun) {
      // The rest of an overlong line arrives as further pieces; none of them
      // may pass for an entry of its own.
      overlong = true;
      continue;
    }
    if (err == aErrEOF) break;
    if (err != aErrNone) {
      result = ReadResult::UNREADABLE;
      break;
    }
    if (overlong) {
      overlong = false;
      continue;
    }
    // A zero byte is in no line this store writes: the line is damaged.
    if (std::memchr(line, '\0', length) != nullptr) continue;
    if (KeyValueStore::ParseLine(line, key, value)) into[key] = value;
  }
  aFile_Close(&file);
  return result;
}

// Holds an exclusive lock on a folder for its lifetime; a folder that cannot
// be opened is not locked (the write that follows fails on its own).
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

std::string _directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void KeyValueStore::Load(const char* path) {
  if (path == nullptr) return;
  failed = false;
  const ReadResult read = _read_entries(path, entries);
  filename = path;
  changes.clear();
  cleared = false;
  if (read == ReadResult::UNREADABLE) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, errno);
    failed = true;
  } else if (read == ReadResult::MISSING) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, errno);
    Add(KEY_CREATED_TIME, Timestamp());
    Save(path);
  }
  dirty = false;
}

bool KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    filename = path;
  } else if (filename.empty()) {
    filename = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             filename.c_str());
  }
  if (refused) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - an entry could not be stored in '%s'\n", filename.c_str());
    return false;
  }
  // Records that could not be read must not be replaced by what little
  // this store knows.
  if (failed) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             filename.c_str(), EACCES);
    return false;
  }
  const DirectoryLock lock(_directory_of(filename));
  std::map<std::string, std::string> onDisk;
  const ReadResult read = cleared ? ReadResult::MISSING : _read_entries(filename.c_str(), onDisk);
  if (read == ReadResult::UNREADABLE) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             filename.c_str(), errno);
    return false;
  }
  for (const auto& [key, value] : onDisk) entries[key] = value;
  for (const auto& [key, value] : changes) entries[key] = value;
  if (dirty) Add(KEY_UPDATED_TIME, Timestamp());

  const aErr err = _replace_file(filename.c_str(), [this](aFileHandle file) {
    for (const auto& [key, value] : entries) {
      const aErr e = aFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str());
      if (e != aErrNone) return e;
    }
    return aErrNone;
  });
  if (err == aErrNotFound) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             filename.c_str(), errno);
    return false;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error (%d) writing attributes file: '%s' (%d)\n", err,
             filename.c_str(), errno);
    return false;
  }
  changes.clear();
  cleared = false;
  dirty = false;
  return true;
}
