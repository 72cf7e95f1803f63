/*
 * Wraps POSIX directory calls in functions that return aErr and write into the caller's buffers.
 * Listing and tree deletion join each entry name onto the directory path through
 * aDirectory_JoinPath, a two-part aDirectory_BuildPath, into a stack buffer of aDIR_MAXPATH bytes.
 * Tree deletion recurses into subdirectories. aDirectory_Ensure finds the deepest existing
 * ancestor with backwards_memcmp, then creates each lower level in turn.
 */
#include "platform/aDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The first component counts toward this limit, so an eleventh non-null component makes BuildPath
// fail.
constexpr int aDIR_MAXCOMPONENTS = 10;

// stat reports the target of a symbolic link; lstat reports the link itself.
bool sStat(const char* path, struct stat* st, bool followLinks) {
  return (followLinks ? stat(path, st) : lstat(path, st)) == 0;
}

bool sIsDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// mkdir that counts an existing entry as success; the caller checks at the
// end that the whole path is a directory.
bool sMakeLevel(const char* path, unsigned mode) {
  return mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

}  // namespace

bool aDirectory_Exists(const char* path) {
  struct stat st{};
  return path != nullptr && sStat(path, &st, true) && S_ISDIR(st.st_mode);
}

aErr aDirectory_List(const char* path, aDirectoryListProc proc, void* reference) {
  if (path == nullptr || proc == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  char full[aDIR_MAXPATH];
  while (const dirent* entry = readdir(dir)) {
    if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone) continue;
    struct stat st{};
    if (!sStat(full, &st, true)) continue;
    // The size field is 32 bits wide, so larger files are clamped to UINT32_MAX.
    const aDirectoryListData data{
        full,
        st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(st.st_size),
        S_ISDIR(st.st_mode) ? 1u : 0u,
    };
    if (!proc(&data, reference)) break;
  }
  closedir(dir);
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  aErr err = aErrNone;
  char full[aDIR_MAXPATH];
  // The walk ends at the first failure, whether from a nested tree or an unlink, and leaves the
  // remaining entries in place.
  while (err == aErrNone) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    // Skipping . and .. keeps the walk from recursing into the directory itself or its parent.
    if (sIsDot(entry->d_name)) continue;
    if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone) continue;
    // lstat: a link to a directory elsewhere is removed as a link; following
    // it would empty a tree that is not ours.
    struct stat st{};
    if (!sStat(full, &st, false)) continue;
    if (S_ISDIR(st.st_mode)) {
      err = aDirectory_DeleteTree(full);
    } else if (unlink(full) != 0) {
      std::perror("aDirectory_DeleteTree");
      std::printf("---error unlink-ing file [%s]\n", full);
      err = aErrUnknown;
    }
  }
  closedir(dir);
  // rmdir is still tried after a failure, but an earlier entry error is returned in preference to
  // its result.
  const aErr removed = aDirectory_Delete(path);
  return err != aErrNone ? err : removed;
}

aErr aDirectory_BuildPath(char* destination, size_t capacity, const char* first, ...) {
  if (destination == nullptr || capacity == 0) return aErrParam;
  const char* parts[aDIR_MAXCOMPONENTS];
  int count = 0;
  parts[count++] = first;
  va_list args;
  va_start(args, first);
  bool tooMany = false;
  if (first != nullptr) {
    // Reading stops at the first null, so JoinPath(d, n, "a", nullptr) yields just "a".
    while (const char* next = va_arg(args, const char*)) {
      if (count == aDIR_MAXCOMPONENTS) {
        tooMany = true;
        break;
      }
      parts[count++] = next;
    }
  }
  va_end(args);

  // Aliasing is refused before the destination is emptied: emptying it would
  // wipe the component it shares memory with.
  for (int i = 0; i < count; ++i) {
    if (parts[i] == destination) return aErrParam;
  }
  destination[0] = '\0';
  if (first == nullptr || tooMany) return aErrParam;

  size_t length = std::strlen(first);
  // At most capacity - 2 characters are allowed. With capacity 10, "abcdefgh" (8) fits, while
  // "abcdefghi" (9) returns aErrOverrun and leaves the destination empty.
  if (length >= capacity - 1) return aErrOverrun;
  std::memcpy(destination, first, length + 1);

  for (int i = 1; i < count; ++i) {
    const char* part = parts[i];
    // room is capacity - length - 1. A part fits only when it is shorter than room, which keeps
    // the total at capacity - 2 or fewer.
    size_t room = capacity - length - 1;
    // An empty start gets no separator, so "" + "b" gives "b", not "/b". None is added when room
    // is 1 either, so with capacity 10 "abcdefgh" + "" stays "abcdefgh".
    if (room > 1 && length > 0 && destination[length - 1] != '/' && part[0] != '/') {
      destination[length++] = '/';
      destination[length] = '\0';
      --room;
    }
    const size_t partLength = std::strlen(part);
    // On overrun the destination keeps the parts joined so far, separator included. With capacity
    // 10, "abc" + "defgh" leaves "abc/".
    if (partLength >= room) return aErrOverrun;
    std::memcpy(destination + length, part, partLength + 1);
    length += partLength;
  }
  return aErrNone;
}

aErr aDirectory_JoinPath(char* destination, size_t capacity, const char* first, const char* second) {
  return aDirectory_BuildPath(destination, capacity, first, second, static_cast<const char*>(nullptr));
}

aErr aDirectory_CWD(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return aErrParam;
  // getcwd fails when the buffer is too small, and that case also maps to aErrParam.
  return getcwd(buffer, capacity) != nullptr ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return aErrParam;
  buffer[0] = '\0';
  // readlink writes no terminator, and a result that fills the whole buffer may be cut, so n ==
  // capacity counts as failure.
  const ssize_t n = readlink("/proc/self/exe", buffer, capacity);
  if (n < 0 || static_cast<size_t>(n) >= capacity) {
    buffer[0] = '\0';
    return aErrRead;
  }
  buffer[n] = '\0';
  return aErrNone;
}

aErr aDirectory_ChooseHomeDirectory(const char* passwordHome, const char* environmentHome, char* buffer,
                                    size_t capacity) {
  if (buffer == nullptr || capacity == 0) return aErrParam;
  buffer[0] = '\0';
  const char* home = nullptr;
  if (passwordHome != nullptr && passwordHome[0] != '\0') {
    home = passwordHome;
  } else if (environmentHome != nullptr && environmentHome[0] != '\0') {
    home = environmentHome;
  }
  if (home == nullptr) return aErrNotFound;
  const size_t length = std::strlen(home);
  // The terminator needs one more byte, so "/home/u" (7 characters) needs capacity 8.
  if (length >= capacity) return aErrOverrun;
  std::memcpy(buffer, home, length + 1);
  return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t capacity) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the scratch buffer cannot hold the entry. The buffer doubles until the call stops
  // reporting ERANGE or the buffer reaches 1 MiB; a null found then falls back to HOME.
  while (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  return aDirectory_ChooseHomeDirectory(found != nullptr ? found->pw_dir : nullptr, std::getenv("HOME"), buffer,
                                        capacity);
}

aErr aDirectory_Ensure(const char* path, unsigned mode) {
  if (path == nullptr || path[0] == '\0') return aErrParam;
  if (aDirectory_Exists(path)) return aErrNone;
  const size_t length = std::strlen(path);
  if (length >= aDIR_MAXPATH) return aErrFileNameLength;
  char copy[aDIR_MAXPATH];
  std::memcpy(copy, path, length + 1);

  // Walk back to the deepest level that already exists...
  size_t start = 0;
  // Each pass cuts the copy at its last "/" and tests the prefix. For "/t/a/b" with /t existing,
  // "/t/a" fails, then "/t" succeeds and start becomes 2. The empty prefix left by a leading "/"
  // is never tested, so start stays 0.
  for (char* cut = backwards_memcmp(copy, aDIR_PATH_SEP); cut != nullptr;
       cut = backwards_memcmp(copy, aDIR_PATH_SEP)) {
    *cut = '\0';
    if (copy[0] != '\0' && aDirectory_Exists(copy)) {
      start = static_cast<size_t>(cut - copy);
      break;
    }
  }
  // The cuts wrote terminators into the copy, so it is restored before the forward pass.
  std::memcpy(copy, path, length + 1);

  // ...then create every level below it, outermost first.
  for (size_t i = start + 1; i < length; ++i) {
    if (copy[i] != '/') continue;
    copy[i] = '\0';
    const bool ok = sMakeLevel(copy, mode);
    copy[i] = '/';
    if (!ok) return aErrPermission;
  }
  if (!sMakeLevel(copy, mode)) return aErrPermission;
  // An existing file in the way made mkdir say EEXIST; only a directory counts.
  return aDirectory_Exists(path) ? aErrNone : aErrPermission;
}

const char* backwards_memcmp(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  const size_t patternLength = std::strlen(pattern);
  if (patternLength == 0) return text;
  const size_t textLength = std::strlen(text);
  if (patternLength > textLength) return nullptr;
  // Candidates run from the last start that leaves room for the whole pattern down to text, and
  // the p == text test stops before the pointer would pass text. "aaa" with "aa" matches first at
  // offset 1.
  for (const char* p = text + (textLength - patternLength);; --p) {
    if (std::memcmp(p, pattern, patternLength) == 0) return p;
    if (p == text) return nullptr;
  }
}
