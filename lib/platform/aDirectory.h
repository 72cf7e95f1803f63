// Directories and paths.
//
// No state is kept; every function may be called from any thread. Path texts
// are plain zero-terminated strings; results are written into the caller's
// buffers, never allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

#define aDIR_PATH_SEP "/"

// Size of the path buffers used inside this unit (terminator included).
constexpr size_t aDIR_MAXPATH = 2048;

// One entry handed to an aDirectory_List callback. `path` (directory path
// joined with the entry name) is valid only during the call.
typedef struct {
  const char* path;
  uint32_t size;         // bytes; UINT32_MAX for anything larger
  uint32_t isDirectory;  // 1 for a directory, else 0
} aDirectoryListData;

// Return true to go on with the listing, false to end it.
typedef bool (*aDirectoryListProc)(const aDirectoryListData* entry, void* reference);

// True when `path` exists and is a directory (false for null).
bool aDirectory_Exists(const char* path);

// Calls `proc` for every entry of the directory in the system's order, "."
// and ".." included; entries whose status cannot be read (or whose joined
// path does not fit aDIR_MAXPATH) are skipped.
//   aErrParam     null path or callback
//   aErrNotFound  the directory cannot be opened
aErr aDirectory_List(const char* path, aDirectoryListProc proc, void* reference);

// Removes an empty directory; aErrUnknown when that fails (aErrParam for null).
aErr aDirectory_Delete(const char* path);

// Removes a directory and everything below it. Symbolic links are removed,
// never followed. The walk stops at the first entry that cannot be removed;
// that failure is printed on standard error and standard output.
//   aErrParam     null path
//   aErrNotFound  the directory cannot be opened
//   aErrUnknown   an entry or the directory itself cannot be removed
aErr aDirectory_DeleteTree(const char* path);

// Joins `first` and the further components, up to a null pointer, into
// `destination` (capacity bytes, terminator included). A "/" goes between two
// components unless the text so far is empty or ends with "/", or the
// component begins with "/".
//   aErrParam    null destination or first, capacity 0, destination is one of
//                the components, or more than nine further components
//   aErrOverrun  the result needs more than capacity - 2 characters; the
//                destination keeps the components joined so far
aErr aDirectory_BuildPath(char* destination, size_t capacity, const char* first, ...)
    __attribute__((sentinel));

// aDirectory_BuildPath with exactly two components.
aErr aDirectory_JoinPath(char* destination, size_t capacity, const char* first, const char* second);

// Current working directory; aErrParam when the buffer is null or too small,
// or the directory cannot be read.
aErr aDirectory_CWD(char* buffer, size_t capacity);

// Path of the running program from "/proc/self/exe"; aErrParam for a null
// buffer or capacity 0, aErrRead when the link cannot be read or does not fit.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t capacity);

// Home directory of the current user: the password-database entry, else the
// environment variable HOME.
//   aErrParam     null buffer or capacity 0
//   aErrNotFound  neither source names a directory; the buffer is emptied so
//                 that nothing works in an empty path by mistake
//   aErrOverrun   the directory does not fit; the buffer is emptied rather
//                 than holding a cut, wrong path
aErr aDirectory_GetHomeDirectory(char* buffer, size_t capacity);

// The choice behind aDirectory_GetHomeDirectory, given the two sources (either
// may be null): the password-database directory unless it is empty, else HOME
// unless it is empty. Same results.
aErr aDirectory_ChooseHomeDirectory(const char* passwordHome, const char* environmentHome, char* buffer,
                                    size_t capacity);

// Makes sure `path` is a directory, creating it and every missing directory
// above it, outermost first, with `mode` (less the process umask).
//   aErrNone            the path is a directory afterwards
//   aErrParam           null or empty path
//   aErrFileNameLength  path of aDIR_MAXPATH characters or more
//   aErrPermission      a level cannot be created, or the path names
//                       something that is not a directory
aErr aDirectory_Ensure(const char* path, unsigned mode);

// Last occurrence of `pattern` in `text`; `text` itself for an empty pattern;
// null when it does not occur or either argument is null.
const char* backwards_memcmp(const char* text, const char* pattern);
inline char* backwards_memcmp(char* text, const char* pattern) {
  return const_cast<char*>(backwards_memcmp(static_cast<const char*>(text), pattern));
}
