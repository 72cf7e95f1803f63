/*
 * Wraps a stdio stream in a heap record that callers hold as an opaque handle. aFile_Open turns
 * the mode into a stdio mode string, opens the stream and sets the tag only once everything has
 * succeeded. Each call checks the handle with aVALIDFILE before it uses the stream, and
 * aFile_Close clears the tag before freeing the record. Reads and writes first pass through
 * sBeforeRead or sBeforeWrite, which use lastWrite to give an append stream the flush or seek that
 * stdio needs when the direction changes. aFile_Seek gets its bounds from aFile_GetPosition and
 * aFile_GetSize.
 */
#include "platform/aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set in a record only after aFile_Open succeeds; aFile_Close sets it back to zero before freeing
// the record.
constexpr uint16_t aFILE_TAG = 0xFEED;

}  // namespace

struct aFile {
  FILE* fp;
  uint32_t mode;
  uint16_t tag;
  // Last transfer was a write. A read-write stream needs a flush or seek
  // between a write and a read (and back); stdio leaves that to the caller.
  bool lastWrite;
};

// True only for a non-null record whose tag matches; every call that takes a handle tests this
// before it touches fp.
#define aVALIDFILE(f) ((f) != nullptr && (f)->tag == aFILE_TAG)

namespace {

// The scan is capped at aFILE_MAXPATH + 1 characters, so a long path is never walked to its end. A
// path of 4096 characters passes and one of 4097 is refused.
bool sPathTooLong(const char* path) { return strnlen(path, aFILE_MAXPATH + 1) > aFILE_MAXPATH; }

// Append mode opens the stream with "ab+", so it counts as both readable and writable.
bool sCanRead(const aFile* f) { return f->mode == aFileModeRead || f->mode == aFileModeAppend; }
bool sCanWrite(const aFile* f) { return f->mode == aFileModeWrite || f->mode == aFileModeAppend; }

void sBeforeRead(aFile* f) {
  // Flushing the output side meets stdio's rule that a write must not be followed directly by a
  // read.
  if (f->lastWrite) std::fflush(f->fp);
  f->lastWrite = false;
}

void sBeforeWrite(aFile* f) {
  // Only append mode is read-write. A seek of zero from the current position keeps the position
  // and meets stdio's rule for going from a read to a write. Because lastWrite starts false, the
  // first write on an append handle also does this seek.
  if (!f->lastWrite && f->mode == aFileModeAppend) std::fseek(f->fp, 0, SEEK_CUR);
  f->lastWrite = true;
}

}  // namespace

bool aFile_Exists(const char* path) {
  if (path == nullptr || sPathTooLong(path)) return false;
  struct stat st{};
  // stat follows symbolic links, and any entry that is not a directory counts, not only regular
  // files.
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileHandle aFile_Open(const char* path, aFileMode mode) {
  if (path == nullptr || path[0] == '\0' || sPathTooLong(path)) return nullptr;
  const char* stdioMode;
  switch (mode) {
    case aFileModeRead: stdioMode = "rb"; break;
    case aFileModeWrite: stdioMode = "wb"; break;
    case aFileModeAppend: stdioMode = "ab+"; break;
    default: return nullptr;
  }
  // Value-initialised, so lastWrite starts false and tag stays 0 until the open has fully
  // succeeded.
  auto* f = new (std::nothrow) aFile{};
  if (f == nullptr) return nullptr;
  f->fp = std::fopen(path, stdioMode);
  if (f->fp == nullptr) {
    delete f;
    return nullptr;
  }
  // The starting position of an append stream is left to the implementation. Seeking to the end
  // makes aFile_GetPosition report the file size at once.
  if (mode == aFileModeAppend && std::fseek(f->fp, 0, SEEK_END) != 0) {
    std::fclose(f->fp);
    delete f;
    return nullptr;
  }
  f->mode = mode;
  f->tag = aFILE_TAG;
  return f;
}

aErr aFile_Close(aFileHandle* file) {
  if (file == nullptr) return aErrParam;
  // The caller's pointer is cleared before validation, so it ends up null even when the handle is
  // refused.
  aFile* f = *file;
  *file = nullptr;
  if (!aVALIDFILE(f)) return aErrParam;
  const int rc = std::fclose(f->fp);
  f->tag = 0;
  delete f;
  return rc == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFileHandle file, void* buffer, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!aVALIDFILE(file)) return aErrParam;
  if (!sCanRead(file)) return aErrMode;
  // Checked before the buffer, so a null buffer with length 0 succeeds.
  if (length == 0) return aErrNone;
  if (buffer == nullptr) return aErrParam;
  sBeforeRead(file);
  const size_t n = std::fread(buffer, 1, length, file->fp);
  if (count != nullptr) *count = n;
  // A short read that gets any bytes counts as success. Zero bytes gives aErrEOF, whether fread
  // stopped at the end or on an error.
  return n == 0 ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFileHandle file, const void* data, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!aVALIDFILE(file)) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  if (length == 0) return aErrNone;
  if (data == nullptr) return aErrParam;
  sBeforeWrite(file);
  const size_t n = std::fwrite(data, 1, length, file->fp);
  if (count != nullptr) *count = n;
  // A partial write also returns aErrNone, so the caller must compare count with length.
  return n == 0 ? aErrIO : aErrNone;
}

aErr aFile_ReadLine(aFileHandle file, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (!aVALIDFILE(file)) return aErrParam;
  // One byte is always kept for the terminator, so a size of 2 reads at most one character.
  if (buffer == nullptr || size < 2) return aErrParam;
  buffer[0] = '\0';
  sBeforeRead(file);
  // Byte by byte rather than fgets: a line holding a zero byte must still
  // count every byte, or an over-long one would pass for a whole line.
  size_t n = 0;
  bool ended = false;
  int c = 0;
  // The stream is locked once for the whole line, and getc_unlocked then skips a lock for each
  // byte.
  flockfile(file->fp);
  // n stays at most size - 1, which leaves room for the terminator written after the loop.
  while (n + 1 < size && !ended) {
    c = getc_unlocked(file->fp);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    ended = c == '\n';
  }
  // Only a loop that ended on EOF can have failed; ferror tells a read error apart from a normal
  // end of file.
  const bool failed = c == EOF && ferror_unlocked(file->fp);
  funlockfile(file->fp);
  buffer[n] = '\0';
  if (n == 0 && c == EOF) return failed ? aErrIO : aErrEOF;
  if (length != nullptr) *length = n;
  // With size 8, the line "abcdefg\n" fills seven bytes without the newline and gives aErrOverrun;
  // the next call returns "\n". A last line shorter than that with no newline, such as "xy", gives
  // aErrNone.
  if (!ended && n == size - 1) return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFileHandle file, const char* format, ...) {
  if (!aVALIDFILE(file) || format == nullptr) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  sBeforeWrite(file);
  va_list args;
  va_start(args, format);
  const int rc = std::vfprintf(file->fp, format, args);
  va_end(args);
  return rc < 0 || std::ferror(file->fp) ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFileHandle file, size_t* size) {
  if (!aVALIDFILE(file) || size == nullptr) return aErrParam;
  // The position is read first so that it can be restored after the jump to the end.
  const long here = std::ftell(file->fp);
  if (here < 0 || std::fseek(file->fp, 0, SEEK_END) != 0) return aErrIO;
  const long end = std::ftell(file->fp);
  // The old position is restored before the end value is checked, so a failed ftell at the end
  // still leaves the position where it was.
  if (std::fseek(file->fp, here, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

aErr aFile_GetPosition(aFileHandle file, size_t* position) {
  if (!aVALIDFILE(file) || position == nullptr) return aErrParam;
  const long here = std::ftell(file->fp);
  if (here < 0) return aErrIO;
  *position = static_cast<size_t>(here);
  return aErrNone;
}

aErr aFile_Seek(aFileHandle file, int64_t offset, int origin) {
  if (!aVALIDFILE(file)) return aErrParam;
  size_t here = 0;
  size_t size = 0;
  // Both values are needed up front: the current position for aSeekCurrent and the size for the
  // upper bound.
  if (aFile_GetPosition(file, &here) != aErrNone || aFile_GetSize(file, &size) != aErrNone) return aErrIO;
  int64_t base;
  switch (origin) {
    case aSeekStart: base = 0; break;
    case aSeekCurrent: base = static_cast<int64_t>(here); break;
    case aSeekEnd: base = static_cast<int64_t>(size); break;
    default: return aErrParam;
  }
  // Compared before adding, so that a huge offset cannot overflow.
  if (offset < -base || offset > static_cast<int64_t>(size) - base) return aErrRange;
  const int64_t target = base + offset;
  if (std::fseek(file->fp, static_cast<long>(target), SEEK_SET) != 0) return aErrIO;
  // The position is read back after the seek, so a stream that cannot report its new position
  // counts as a failure.
  if (std::ftell(file->fp) < 0) return aErrIO;
  return aErrNone;
}

aErr aFile_SetUnbuffered(aFileHandle file) {
  if (!aVALIDFILE(file)) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  // stdio only allows setvbuf before any other operation on the stream, which is why the header
  // asks for this call first. A refusal is reported as aErrMode.
  return std::setvbuf(file->fp, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (sPathTooLong(path)) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  // On Linux, unlinking a directory fails with EISDIR, which ends up as aErrIO.
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}
