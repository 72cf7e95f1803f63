/*
 * Implements aStream, a record of transport procedures and their reference plus a push-back ring.
 * Every read path drains the ring before calling getProc. sUnread inserts bytes at the ring's
 * front, and aStreamBufferChar appends at its back. Record reads match a terminator byte by byte,
 * keep every consumed byte, and push them back when input runs dry, so a later call sees the same
 * input. The file streams at the end wrap aFile handles in these procedures, with deleteProc
 * closing the file.
 */
#include "link/aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/aFile.h"

namespace {

// Reads up to this many bytes without a heap copy; the link engine reads one
// byte at a time.
constexpr size_t kStackCopy = 64;

// The held bytes are copied in read order to the start of the new block. For example, with size
// 512, read index 500 and 511 bytes held, bytes 500..511 then 0..498 land at 0..510, and the write
// index becomes 511 of 1024.
aErr sRingGrow(aStream* s) {
  const size_t newSize = s->bufferSize + aSTREAMBUFCHUNK;
  auto* grown = static_cast<uint8_t*>(malloc(newSize));
  if (grown == nullptr) return aErrMemory;
  for (size_t i = 0; i < s->bufferCount; ++i) grown[i] = s->buffer[(s->bufferRead + i) % s->bufferSize];
  free(s->buffer);
  s->buffer = grown;
  s->bufferSize = newSize;
  s->bufferRead = 0;
  s->bufferWrite = s->bufferCount;
  return aErrNone;
}

// Makes room for one more byte: the ring keeps one slot free, so it grows
// when it holds capacity - 1 bytes.
aErr sRingReserve(aStream* s) {
  // The ring is allocated on first use, so streams that never push back own no buffer.
  if (s->buffer == nullptr) {
    s->buffer = static_cast<uint8_t*>(malloc(aSTREAMBUFCHUNK));
    if (s->buffer == nullptr) return aErrMemory;
    s->bufferSize = aSTREAMBUFCHUNK;
    s->bufferCount = s->bufferRead = s->bufferWrite = 0;
  }
  // With 512 bytes allocated, adding the 512th byte grows the ring to 1024.
  if (s->bufferCount >= s->bufferSize - 1) return sRingGrow(s);
  return aErrNone;
}

// The ring is not checked for emptiness here; every caller tests bufferCount first.
uint8_t sRingPop(aStream* s) {
  const uint8_t b = s->buffer[s->bufferRead];
  s->bufferRead = (s->bufferRead + 1) % s->bufferSize;
  --s->bufferCount;
  return b;
}

// Puts bytes back in front of everything held, so that they are read again
// first and in their original order.
aErr sUnread(aStream* s, const uint8_t* bytes, size_t count) {
  // Going from the last byte to the first makes front insertion keep the order: for {A, B}, B goes
  // in front, then A before it.
  for (size_t i = count; i > 0; --i) {
    const aErr err = sRingReserve(s);
    if (err != aErrNone) return err;
    // Adding bufferSize before subtracting keeps the unsigned index from wrapping when bufferRead
    // is 0.
    s->bufferRead = (s->bufferRead + s->bufferSize - 1) % s->bufferSize;
    s->buffer[s->bufferRead] = bytes[i - 1];
    ++s->bufferCount;
  }
  return aErrNone;
}

// Longest k < n such that the last k bytes of seq equal the first k bytes of
// the terminator: how much of a broken-off match may still begin a new one.
size_t sOverlap(const uint8_t* seq, size_t n, const uint8_t* term) {
  // k counts down, so the first hit is the longest overlap. Callers always pass n of at least 1.
  // For example, with terminator "aab" and seq "aaa", k = 2 matches "aa".
  for (size_t k = n - 1; k > 0; --k) {
    if (memcmp(seq + n - k, term, k) == 0) return k;
  }
  return 0;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* reference) {
  // calloc leaves the ring fields and the wake and bounded-read procedures zero or null until set.
  auto* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
  if (s == nullptr) return nullptr;
  s->getProc = getProc;
  s->putProc = putProc;
  s->writeProc = writeProc;
  s->deleteProc = deleteProc;
  s->procRef = reference;
  // This is the stamp that aVALIDSTREAM tests.
  s->check = aSTREAMCHECK;
  return s;
}

aErr aStream_WatchWake(aStream* stream, int wakeFd) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  if (stream->wakeProc == nullptr) return aErrMode;
  return stream->wakeProc(wakeFd, stream->procRef);
}

aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream->wakeProc = wakeProc;
  return aErrNone;
}

aErr aStream_SetGetWithinProc(aStream* stream, aStreamGetWithinProc proc) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream->getWithinProc = proc;
  return aErrNone;
}

bool aStream_CanReadWithin(const aStream* stream) {
  return aVALIDSTREAM(stream) && stream->getWithinProc != nullptr;
}

aErr aStream_ReadWithin(aStream* stream, uint8_t* byte, uint32_t waitMs) {
  if (!aVALIDSTREAM(stream) || byte == nullptr) return aErrParam;
  if (stream->getWithinProc == nullptr) return aErrMode;
  // A pushed-back byte is returned at once, without waiting.
  if (stream->bufferCount > 0) {
    *byte = sRingPop(stream);
    return aErrNone;
  }
  return stream->getWithinProc(byte, waitMs, stream->procRef);
}

aErr aStream_Read(aStream* stream, void* buffer, size_t length) {
  if (!aVALIDSTREAM(stream) || buffer == nullptr) return aErrParam;
  if (stream->getProc == nullptr) return aErrMode;
  if (length == 0) return aErrNone;

  uint8_t small[kStackCopy];
  uint8_t* tmp = small;
  // The bytes are gathered in a separate copy so the caller's buffer stays untouched when the read
  // fails and the bytes are pushed back.
  if (length > kStackCopy) {
    tmp = static_cast<uint8_t*>(malloc(length));
    if (tmp == nullptr) return aErrResource;
  }

  aErr err = aErrNone;
  size_t n = 0;
  while (n < length) {
    if (stream->bufferCount > 0) {
      tmp[n++] = sRingPop(stream);
      continue;
    }
    uint8_t b = 0;
    err = stream->getProc(&b, stream->procRef);
    if (err != aErrNone) break;
    tmp[n++] = b;
  }

  // On aErrEOF, the n bytes gathered are delivered even though n is below length.
  if (err == aErrNone || err == aErrEOF) {
    memcpy(buffer, tmp, n);
  } else {
    // All or nothing: whatever this call took is read again next time. A
    // push-back that cannot grow the ring is the worse failure to report.
    const aErr unread = sUnread(stream, tmp, n);
    if (unread != aErrNone) err = unread;
  }
  if (tmp != small) free(tmp);
  return err;
}

// Appends behind the bytes already held, unlike sUnread, which puts bytes in front.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  const aErr err = sRingReserve(stream);
  if (err != aErrNone) return err;
  stream->buffer[stream->bufferWrite] = byte;
  stream->bufferWrite = (stream->bufferWrite + 1) % stream->bufferSize;
  ++stream->bufferCount;
  return aErrNone;
}

aErr aStream_Write(aStream* stream, const void* data, size_t length) {
  if (!aVALIDSTREAM(stream) || data == nullptr) return aErrParam;
  if (stream->writeProc == nullptr && stream->putProc == nullptr) return aErrMode;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // writeProc is used only for more than one byte. A stream that has writeProc but no putProc gets
  // aErrMode for a single byte.
  if (stream->writeProc != nullptr && length > 1) return stream->writeProc(bytes, length, stream->procRef);
  if (length == 0) return aErrNone;
  if (stream->putProc == nullptr) return aErrMode;
  for (size_t i = 0; i < length; ++i) {
    const aErr err = stream->putProc(&bytes[i], stream->procRef);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, void* buffer, size_t* gathered, size_t bufferLength,
                        const void* terminator, size_t terminatorLength) {
  if (!aVALIDSTREAM(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0 ||
      bufferLength == 0)
    return aErrParam;
  const auto* term = static_cast<const uint8_t*>(terminator);

  // consumed is pushed back whole on aErrNotReady or another read error. The bytes are copied to
  // buffer only at the end, so nothing partial is delivered.
  std::vector<uint8_t> consumed;  // every byte taken, to put back if the record is not complete
  std::vector<uint8_t> record;
  std::vector<uint8_t> seq;
  size_t matched = 0;
  aErr err = aErrNone;

  // Stores data bytes; true once the buffer is full, with the bytes that did
  // not fit (and any pending terminator prefix) put back for the next read.
  auto store = [&](const uint8_t* data, size_t n) -> bool {
    for (size_t i = 0; i < n; ++i) {
      record.push_back(data[i]);
      if (record.size() == bufferLength) {
        // The unstored bytes come first, then the terminator prefix still pending, which is their
        // order in the input. For example, with bufferLength 3, one byte stored and data "xyz", x
        // and y are stored and "z" plus the prefix is pushed back.
        std::vector<uint8_t> rest(data + i + 1, data + n);
        rest.insert(rest.end(), term, term + matched);
        err = sUnread(stream, rest.data(), rest.size());
        return true;
      }
    }
    return false;
  };

  for (;;) {
    uint8_t b = 0;
    // Reads one byte at a time through aStream_Read, so pushed-back bytes come first.
    err = aStream_Read(stream, &b, 1);
    if (err == aErrNotReady) {
      const aErr unread = sUnread(stream, consumed.data(), consumed.size());
      return unread != aErrNone ? unread : aErrNotReady;
    }
    if (err == aErrEOF) {
      // A terminator prefix cut off by the end of input is data.
      err = aErrNone;
      const size_t pending = matched;
      matched = 0;
      // store may fill the buffer and set err from its push-back, so err is tested again below.
      if (pending > 0) store(term, pending);
      // For example, input "ab" then end of input with terminator "\n" yields record "ab" with
      // aErrNone.
      if (err == aErrNone && record.empty()) err = aErrEOF;
      break;
    }
    if (err != aErrNone) {
      sUnread(stream, consumed.data(), consumed.size());
      return err;
    }
    consumed.push_back(b);
    if (b == term[matched]) {
      // A complete terminator is consumed but never stored.
      if (++matched == terminatorLength) break;
      continue;
    }
    // The match broke off: its bytes are data, except a tail that may begin
    // the terminator again.
    seq.assign(term, term + matched);
    seq.push_back(b);
    const size_t keep = sOverlap(seq.data(), seq.size(), term);
    matched = keep;
    if (store(seq.data(), seq.size() - keep)) break;
  }

  if (err == aErrNone || err == aErrEOF) {
    if (!record.empty()) memcpy(buffer, record.data(), record.size());
    if (gathered != nullptr) *gathered = record.size();
  }
  return err;
}

aErr aStream_WriteRecord(aStream* stream, const void* data, size_t length, const void* terminator,
                         size_t terminatorLength) {
  if (!aVALIDSTREAM(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0)
    return aErrParam;
  aErr err = aStream_Write(stream, data, length);
  if (err == aErrNone) err = aStream_Write(stream, terminator, terminatorLength);
  return err;
}

aErr aStream_ReadCString(aStream* stream, char* text, size_t size) {
  // The empty text makes aStream_ReadCStringRecord use the zero byte as the terminator.
  return aStream_ReadCStringRecord(stream, text, size, "");
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (text == nullptr) return aErrParam;
  // The terminator "" with length 1 writes just its zero byte.
  return aStream_WriteRecord(stream, text, strlen(text), "", 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* text, size_t size, const char* terminator) {
  if (text == nullptr || terminator == nullptr || size < 2) return aErrParam;
  // An empty terminator text means the zero byte itself.
  const size_t termLength = terminator[0] == '\0' ? 1 : strlen(terminator);
  size_t n = 0;
  // Passing size - 1 keeps n at most size - 1, so text[n] is always inside the buffer.
  const aErr err = aStream_ReadRecord(stream, text, &n, size - 1, terminator, termLength);
  if (err == aErrNone || err == aErrEOF) text[n] = '\0';
  return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
  if (text == nullptr || terminator == nullptr) return aErrParam;
  return aStream_WriteRecord(stream, text, strlen(text), terminator, strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* input, aStream* output) {
  if (!aVALIDSTREAM(input) || !aVALIDSTREAM(output)) return aErrParam;
  // Flush writes only through putProc, never writeProc, one byte at a time.
  if (input->getProc == nullptr || output->putProc == nullptr) return aErrMode;
  for (;;) {
    uint8_t b = 0;
    if (input->bufferCount > 0) {
      b = sRingPop(input);
    } else {
      const aErr err = input->getProc(&b, input->procRef);
      if (err == aErrEOF) return aErrNone;
      if (err != aErrNone) return err;
    }
    const aErr err = output->putProc(&b, output->procRef);
    if (err != aErrNone) return err;
  }
}

aErr aStream_Destroy(aStream** stream) {
  if (stream == nullptr) return aErrParam;
  aStream* s = *stream;
  *stream = nullptr;
  if (!aVALIDSTREAM(s)) return aErrParam;
  aErr err = aErrNone;
  // The ring and the stream are freed whatever deleteProc returns.
  if (s->deleteProc != nullptr) err = s->deleteProc(s->procRef);
  free(s->buffer);
  s->check = 0;
  free(s);
  return err;
}

namespace {

aErr sFileGet(uint8_t* byte, void* reference) {
  if (reference == nullptr) return aErrIO;
  // The reference is the aFileHandle given to aStream_Create; the byte count is not asked for.
  return aFile_Read(static_cast<aFileHandle>(reference), byte, 1, nullptr);
}

aErr sFilePut(const uint8_t* byte, void* reference) {
  if (reference == nullptr) return aErrIO;
  return aFile_Write(static_cast<aFileHandle>(reference), byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* data, size_t length, void* reference) {
  if (reference == nullptr) return aErrIO;
  size_t written = 0;
  const aErr err = aFile_Write(static_cast<aFileHandle>(reference), data, length, &written);
  // A short write with no error from the file layer is reported as aErrIO.
  if (err == aErrNone && written != length) return aErrIO;
  return err;
}

aErr sFileDelete(void* reference) {
  if (reference == nullptr) return aErrIO;
  auto file = static_cast<aFileHandle>(reference);
  // aFile_Close takes the handle's address, so a local copy is passed.
  return aFile_Close(&file);
}

aErr sCreateFileStream(const char* path, aFileMode mode, aStream** out) {
  if (out == nullptr) return aErrResource;
  *out = nullptr;
  if (path == nullptr) return aErrResource;
  aFileHandle file = aFile_Open(path, mode);
  if (file == nullptr) return aErrResource;
  // A read stream gets only a get procedure. A write stream gets put and write, so aStream_Write
  // sends single bytes through sFilePut and longer data through sFileWrite.
  aStream* s = mode == aFileModeRead ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                                     : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
  if (s == nullptr) {
    // No stream owns the file yet, so it is closed here.
    aFile_Close(&file);
    return aErrResource;
  }
  *out = s;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream** out) {
  return sCreateFileStream(path, aFileModeRead, out);
}

aErr aStream_CreateFileOutput(const char* path, aStream** out) {
  return sCreateFileStream(path, aFileModeWrite, out);
}
