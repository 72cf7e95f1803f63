/*
 * Wraps a POSIX mutex in an opaque handle that also stores a name of up to 255 characters. The
 * mutex uses the error-checking type, and every pthread result is mapped to an aErr code, which is
 * how misuse is reported instead of hanging the caller. Create builds the attributes and the
 * mutex; Destroy frees the handle whatever pthread reports.
 */
#include "platform/aMutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

// The name is kept inside the handle, so aMutex_Identifier can return a pointer that lives exactly
// as long as the handle.
struct aMutex {
  pthread_mutex_t mutex;
  char name[aMUTEX_NAMESIZE];
};

aMutexHandle aMutex_Create(const char* identifier) {
  // A length of 255 or less plus the terminator fits in name; a 256-character identifier is
  // refused before anything is allocated.
  if (identifier != nullptr && std::strlen(identifier) >= aMUTEX_NAMESIZE) return nullptr;
  auto* m = new (std::nothrow) aMutex;
  if (m == nullptr) return nullptr;
  // Zeroing first means a null identifier leaves name as the empty string.
  std::memset(m->name, 0, sizeof m->name);
  if (identifier != nullptr) std::strcpy(m->name, identifier);

  // Error checking turns a relock by the holder into EDEADLK instead of a
  // hang, and an unlock by another thread into EPERM.
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
         pthread_mutex_init(&m->mutex, &attr) == 0;
    // The attribute object is needed only during pthread_mutex_init, so it is destroyed whether or
    // not init succeeded.
    pthread_mutexattr_destroy(&attr);
  }
  if (!ok) {
    delete m;
    return nullptr;
  }
  return m;
}

const char* aMutex_Identifier(aMutexHandle mutex) { return mutex == nullptr ? nullptr : mutex->name; }

aErr aMutex_Lock(aMutexHandle mutex) {
  if (mutex == nullptr) return aErrParam;
  // Under the error-checking type, a relock by the holder returns EDEADLK, which becomes
  // aErrDuplicate.
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EDEADLK: return aErrDuplicate;
    default: return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutexHandle mutex) {
  if (mutex == nullptr) return aErrParam;
  // Trylock reports EBUSY even when the calling thread already holds the lock; it never reports a
  // deadlock.
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EBUSY: return aErrBusy;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutexHandle mutex) {
  if (mutex == nullptr) return aErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EPERM: return aErrPermission;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
  }
}

// The handle is deleted and nulled even when pthread_mutex_destroy fails, for example with EBUSY
// on a held mutex, so the caller must not call Destroy again.
aErr aMutex_Destroy(aMutexHandle* mutex) {
  if (mutex == nullptr || *mutex == nullptr) return aErrParam;
  aErr err;
  switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
    case 0: err = aErrNone; break;
    case EAGAIN: err = aErrResource; break;
    case EBUSY: err = aErrBusy; break;
    case EINVAL: err = aErrParam; break;
    default: err = aErrUnknown; break;
  }
  delete *mutex;
  *mutex = nullptr;
  return err;
}
