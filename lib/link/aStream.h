// The transport seam of the link layer: a socket, a serial line, a USB
// endpoint or a file each become an aStream (aStreamsocket.h,
// aStreamSerial.h, aStreamUSB.h, the file streams below), and nothing above
// this header knows which one it holds. A new transport is a new set of the four
// procedures below, not a change to the link engine.
//
// The procedures are C function pointers with an opaque reference so that a
// transport can wrap a C library handle without a class of its own; the
// stream owns the reference and aStream_Destroy hands it to deleteProc. The
// push-back ring exists for readers that must look one byte ahead (record
// and line reads) and is allocated only when first used.
//
// Threads: a stream has no lock. One thread may read while another writes
// (the link engine does exactly that); two readers or two writers must be
// serialised by the owner. The push-back ring belongs to the reading side.
//
// Readiness: a read procedure reports aErrNotReady when no byte is available
// now. Procedures that reach a device or a socket wait a bounded time
// (aSTREAM_READ_WAIT_MS) for a byte before saying so, so a caller that polls
// in a loop does not spin. aErrEOF marks the end of a file.
//
// Wake-up: a stream whose procedures wait in poll may also watch a descriptor
// its owner hands over (aStream_WatchWake). While that descriptor is
// readable, a read that has no byte returns aErrNotReady at once and a write
// that waits for room gives up at once, so the owner can stop its reader and
// writer threads without waiting out their intervals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"
#include "platform/aReadWait.h"

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);
// Installs wakeFd (-1: none) as the descriptor the waits also watch.
typedef aErr (*aStreamWakeProc)(int wakeFd, void* reference);
// Reads one byte like the get procedure, but waits at most waitMs (0: not
// at all) instead of the stream's own interval.
typedef aErr (*aStreamGetWithinProc)(uint8_t* byte, uint32_t waitMs, void* reference);

#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512

typedef struct aStream {
  aStreamGetProc getProc;
  aStreamPutProc putProc;
  aStreamWriteProc writeProc;
  aStreamDeleteProc deleteProc;
  void* procRef;
  uint8_t* buffer;  // push-back ring, allocated on first push-back
  size_t bufferCount;
  size_t bufferSize;
  size_t bufferRead;
  size_t bufferWrite;
  uint16_t check;
  aStreamWakeProc wakeProc;  // null for streams that never wait in poll
  aStreamGetWithinProc getWithinProc;  // null for streams that cannot bound a read's wait
} aStream;

#define aVALIDSTREAM(s) ((s) != nullptr && (s)->check == aSTREAMCHECK)

// New stream over the given procedures (any may be null); null when memory
// runs out. The stream owns reference from here on.
aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* reference);

// Lets the stream's waits watch wakeFd as well (-1 stops watching). The
// descriptor stays the caller's: it must stay open until the stream is
// destroyed or watches -1. aErrParam for an invalid stream, aErrMode when the
// stream has no wait to end (its procedures answer at once, or cannot be
// woken).
aErr aStream_WatchWake(aStream* stream, int wakeFd);

// For the makers of concrete streams: sets the procedure aStream_WatchWake
// calls. aErrParam for an invalid stream.
aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc);

// For the makers of concrete streams: sets the procedure aStream_ReadWithin
// calls. aErrParam for an invalid stream.
aErr aStream_SetGetWithinProc(aStream* stream, aStreamGetWithinProc proc);

// Whether aStream_ReadWithin can bound its wait (the stream has the
// procedure); false for an invalid stream.
bool aStream_CanReadWithin(const aStream* stream);

// Reads one byte, a pushed-back byte first, waiting at most waitMs for it.
// aErrParam for an invalid stream or null byte, aErrMode when the stream
// cannot bound its wait, aErrNotReady when no byte came in time (or the
// owner's wake-up is readable); other errors as the get procedure's.
aErr aStream_ReadWithin(aStream* stream, uint8_t* byte, uint32_t waitMs);

// Reads exactly length bytes, pushed-back bytes first.
//   aErrParam     invalid stream or null buffer
//   aErrMode      no getProc
//   aErrResource  no memory for the temporary copy
//   aErrNotReady  a byte was not available: every byte gathered by this call
//                 is pushed back in order and nothing is delivered
//   aErrEOF       end of input: the bytes gathered so far are delivered (the
//                 rest of buffer is untouched)
//   other         the read procedure's error; the bytes gathered by this call
//                 are pushed back
aErr aStream_Read(aStream* stream, void* buffer, size_t length);

// Pushes one byte back; the next read returns it after the bytes already
// pushed back. aErrParam for an invalid stream, aErrMemory when the ring
// cannot grow.
aErr aStreamBufferChar(aStream* stream, uint8_t byte);

// Writes length bytes: in one writeProc call when there is a writeProc and
// length is above 1, else byte by byte through putProc, stopping at the first
// error. aErrParam for an invalid stream or null data; aErrMode when the
// procedure needed is missing.
aErr aStream_Write(aStream* stream, const void* data, size_t length);

// Reads until the terminator sequence has been read (it is consumed, not
// stored) or bufferLength bytes have been stored. A partial terminator match
// that breaks off counts as data. gathered (optional) receives the count.
//   aErrParam     invalid stream, null buffer or terminator, zero lengths
//   aErrNotReady  input ran dry before the record ended: every byte consumed
//                 is pushed back and nothing is delivered
//   aErrEOF       end of input before any byte was stored
// At end of input after some bytes were stored the record is delivered with
// aErrNone.
aErr aStream_ReadRecord(aStream* stream, void* buffer, size_t* gathered, size_t bufferLength,
                        const void* terminator, size_t terminatorLength);

// Writes data, then the terminator. Same parameter checks as the read.
aErr aStream_WriteRecord(aStream* stream, const void* data, size_t length, const void* terminator,
                         size_t terminatorLength);

// Record read with a zero byte as terminator into at most size - 1 bytes; the
// text is always zero-terminated on aErrNone and aErrEOF. size below 2 is
// aErrParam.
aErr aStream_ReadCString(aStream* stream, char* text, size_t size);

// Writes the characters of text, then one zero byte.
aErr aStream_WriteCString(aStream* stream, const char* text);

// Record read with the characters of terminator (without its zero) as the
// terminator, at most size - 1 bytes, zero-terminated.
aErr aStream_ReadCStringRecord(aStream* stream, char* text, size_t size, const char* terminator);

// Writes text without its zero, then terminator including its zero.
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator);

// Copies input into output byte by byte (pushed-back bytes first) until the
// input reports an error. aErrEOF ends the copy with aErrNone; any other
// input error (aErrNotReady included) or any output error is returned.
// aErrParam for an invalid stream, aErrMode when input has no getProc or
// output no putProc.
aErr aStream_Flush(aStream* input, aStream* output);

// Calls deleteProc (its result is returned), frees the ring and the stream,
// nulls *stream. An invalid stream gives aErrParam (*stream is nulled all the
// same).
aErr aStream_Destroy(aStream** stream);

// File streams over the platform file layer. Every failure (null arguments,
// a file that cannot be opened, no memory) is aErrResource and leaves *out
// null. Reads return aErrEOF at the end of the file. deleteProc closes the
// file and returns the close result.
aErr aStream_CreateFileInput(const char* path, aStream** out);
aErr aStream_CreateFileOutput(const char* path, aStream** out);
