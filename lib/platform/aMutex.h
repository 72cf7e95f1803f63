// Named, non-recursive mutexes.
//
// Ownership: aMutex_Create allocates the handle; aMutex_Destroy frees it and
// sets the caller's handle to null. Any thread may lock, try or unlock; only
// the thread that holds the lock may unlock it.
//
// The mutex checks its use: locking it a second time from the thread that
// holds it is reported (aErrDuplicate) instead of hanging the thread, and
// unlocking it from a thread that does not hold it is refused
// (aErrPermission) instead of silently releasing another thread's lock.
#pragma once

#include "platform/aError.h"

typedef struct aMutex* aMutexHandle;

// Longest identifier kept, terminator included; an identifier of
// aMUTEX_NAMESIZE characters or more is refused.
constexpr unsigned aMUTEX_NAMESIZE = 256;

// New unlocked mutex named `identifier` (may be null: no name). Null when
// memory runs out, the identifier is too long or the system refuses.
aMutexHandle aMutex_Create(const char* identifier);

// The identifier given at creation ("" when none); lives as long as the
// handle. Null for a null handle.
const char* aMutex_Identifier(aMutexHandle mutex);

// Blocks until the lock is held.
//   aErrParam      null or invalid handle
//   aErrDuplicate  the calling thread already holds it
//   aErrUnknown    any other failure
aErr aMutex_Lock(aMutexHandle mutex);

// Takes the lock only when it is free.
//   aErrBusy     held by some thread (the caller included)
//   aErrParam    null or invalid handle
//   aErrUnknown  any other failure
aErr aMutex_TryLock(aMutexHandle mutex);

//   aErrPermission  the calling thread does not hold the lock
//   aErrParam       null or invalid handle
//   aErrUnknown     any other failure
aErr aMutex_Unlock(aMutexHandle mutex);

// Destroys and frees the mutex and nulls *mutex in every case (also when the
// system reports an error, which is then returned). The mutex must not be
// held and no thread may wait on it.
//   aErrParam     null address or null handle
//   aErrResource  the system is temporarily out of resources
//   aErrBusy      the mutex is held
//   aErrUnknown   any other failure
aErr aMutex_Destroy(aMutexHandle* mutex);
