// Files over stdio streams.
//
// Ownership: aFile_Open allocates the handle; aFile_Close closes the stream,
// frees the handle and nulls the caller's pointer. A handle is not locked:
// one thread at a time may use it. Every operation first checks that the
// handle is non-null and carries the file tag, and answers aErrParam
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

enum aFileMode : uint32_t {
  aFileModeRead = 0,    // "rb": read only
  aFileModeWrite = 1,   // "wb": truncates; write only
  aFileModeAppend = 2,  // "ab+": read anywhere, every write goes to the end
};

typedef struct aFile* aFileHandle;

// Longest path accepted by the file functions, in characters.
constexpr size_t aFILE_MAXPATH = 4096;

// True when `path` names an existing entry that is not a directory; false
// for a null path, a path over aFILE_MAXPATH characters, a missing entry or a
// directory.
bool aFile_Exists(const char* path);

// Opens `path`; an append-mode handle starts at the end of the file. Null for
// a null or empty path, a path over aFILE_MAXPATH characters, a mode outside
// the three above, no memory, or a stream that cannot be opened; nothing is
// left open then.
aFileHandle aFile_Open(const char* path, aFileMode mode);

// Closes and frees the handle; *file is set to null whenever `file` is
// non-null.
//   aErrParam  null address, null or untagged handle
//   aErrIO     the stream reported an error while closing (buffered data may
//              be lost); the handle is freed all the same
aErr aFile_Close(aFileHandle* file);

// Reads up to `length` bytes. `count` (may be null) receives the bytes read
// (0 on any error).
//   aErrParam  invalid handle, or null buffer with a non-zero length
//   aErrMode   the mode does not allow reading
//   aErrEOF    nothing read for a non-zero length
aErr aFile_Read(aFileHandle file, void* buffer, size_t length, size_t* count);

// Writes `length` bytes. `count` (may be null) receives the bytes written.
//   aErrParam  invalid handle, or null data with a non-zero length
//   aErrMode   the mode does not allow writing
//   aErrIO     nothing written for a non-zero length
aErr aFile_Write(aFileHandle file, const void* data, size_t length, size_t* count);

// Reads one line, newline included, into `buffer` (always terminated).
// `length` (may be null) receives the number of bytes read, which counts
// any zero byte within the line; it is 0 on error.
//   aErrParam    invalid handle, null buffer, or size below 2
//   aErrEOF      end of file before any character
//   aErrIO       any other read failure
//   aErrOverrun  the line filled the buffer (size - 1 characters) without
//                its newline: the buffer holds the part that fitted and the
//                next call continues with the rest
aErr aFile_ReadLine(aFileHandle file, char* buffer, size_t size, size_t* length);

// Formatted write.
//   aErrParam  invalid handle or null format
//   aErrMode   the mode does not allow writing
//   aErrIO     formatting or writing failed
aErr aFile_Printf(aFileHandle file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Seek origins.
enum : int {
  aSeekStart = 0,
  aSeekCurrent = 1,
  aSeekEnd = 2,
};

// Moves to origin + offset, which must lie within 0..size.
//   aErrParam  invalid handle or unknown origin
//   aErrRange  the target lies outside the file; the position is kept
//   aErrIO     position or size cannot be read, or the seek fails
aErr aFile_Seek(aFileHandle file, int64_t offset, int origin);

// Size in bytes; the position is kept.
//   aErrParam  invalid handle or null `size`
//   aErrIO     the size cannot be found
aErr aFile_GetSize(aFileHandle file, size_t* size);

// Current position (0 included).
//   aErrParam  invalid handle or null `position`
//   aErrIO     the position cannot be read
aErr aFile_GetPosition(aFileHandle file, size_t* position);

// Switches the stream to unbuffered writes; call it before any other use of
// the handle.
//   aErrParam  invalid handle
//   aErrMode   the mode does not allow writing, or stdio refuses
aErr aFile_SetUnbuffered(aFileHandle file);

// Removes a file (not a directory).
//   aErrParam           null path
//   aErrFileNameLength  path over aFILE_MAXPATH characters
//   aErrNotFound        no such file
//   aErrPermission      permission denied
//   aErrIO              any other failure (a directory included)
aErr aFile_Delete(const char* path);
