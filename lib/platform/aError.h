// Library-wide error codes.
//
// Nearly every function of the device library returns an aErr; 0 is success.
// The numbers also travel on the wire (a module's UEI error reply carries one
// in a byte, the link server reports them to its clients), so they are fixed:
// never renumber, only append.
//
// Thread safety: both look-ups read constant tables and may be called from
// any thread. The returned texts are static; never free them.
#pragma once

#include <cstdint>

typedef enum : int32_t {
  aErrNone = 0,
  aErrMemory = 1,
  aErrParam = 2,
  aErrNotFound = 3,
  aErrFileNameLength = 4,
  aErrBusy = 5,
  aErrIO = 6,
  aErrMode = 7,
  aErrWrite = 8,
  aErrRead = 9,
  aErrEOF = 10,
  aErrNotReady = 11,
  aErrPermission = 12,
  aErrRange = 13,
  aErrSize = 14,
  aErrOverrun = 15,
  aErrParse = 16,
  aErrConfiguration = 17,
  aErrTimeout = 18,
  aErrInitialization = 19,
  aErrVersion = 20,
  aErrUnimplemented = 21,
  aErrDuplicate = 22,
  aErrCancel = 23,
  aErrPacket = 24,
  aErrConnection = 25,
  aErrIndexRange = 26,
  aErrShortCommand = 27,
  aErrInvalidEntity = 28,
  aErrInvalidOption = 29,
  aErrResource = 30,
  aErrMedia = 31,
  aErrAsyncReturn = 32,
  aErrStreamStale = 33,
  aErrUnknown = 34,
} aErr;

// Symbolic name of a code ("aErrTimeout"); "aErrUnknown" for any code outside
// the table, negative codes included.
const char* aError_GetErrorText(aErr code);

// One-line description of a code ("Timeout occurred"); "Unknown error" for any
// code outside the table.
const char* aError_GetErrorDescription(aErr code);
