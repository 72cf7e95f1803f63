#include "platform/aLogger.h"

#include <atomic>
#include <new>
#include <pthread.h>

namespace {

constexpr uint16_t aLOGGER_TAG = 0xDEED;

}  // namespace

struct aLogger {
  uint32_t owner;
  aLoggerProc callback;
  aFileHandle file;
  pthread_t worker;
  // Written by the controlling thread, polled by the worker.
  std::atomic<bool> run;
  // A worker thread exists and has not been joined; controlling thread only.
  bool started;
  uint16_t tag;
};

#define aVALIDLOGGER(l) ((l) != nullptr && (l)->tag == aLOGGER_TAG)

namespace {

// The logger whose worker runs on this thread, so that a callback that
// stops or destroys its own logger is recognised without reading the
// controlling thread's fields.
thread_local const aLogger* tWorkerOf = nullptr;

void* sWorker(void* arg) {
  auto* logger = static_cast<aLogger*>(arg);
  tWorkerOf = logger;
  while (logger->run.load(std::memory_order_acquire)) logger->callback(logger->file, logger->owner);
  return nullptr;
}

bool sOnWorker(const aLogger* logger) { return tWorkerOf == logger; }

}  // namespace

aLoggerHandle aLogger_Create(uint32_t owner, aLoggerProc callback, const char* path) {
  if (callback == nullptr) return nullptr;
  auto* logger = new (std::nothrow) aLogger{};
  if (logger == nullptr) return nullptr;
  logger->file = aFile_Open(path, aFileModeAppend);
  if (logger->file == nullptr || aFile_SetUnbuffered(logger->file) != aErrNone) {
    aFile_Close(&logger->file);
    delete logger;
    return nullptr;
  }
  logger->owner = owner;
  logger->callback = callback;
  logger->tag = aLOGGER_TAG;
  return logger;
}

aErr aLogger_Enable(aLoggerHandle logger) {
  if (!aVALIDLOGGER(logger)) return aErrParam;
  if (logger->started) return aErrNone;
  logger->run.store(true, std::memory_order_release);
  if (pthread_create(&logger->worker, nullptr, sWorker, logger) != 0) {
    logger->run.store(false, std::memory_order_release);
    return aErrResource;
  }
  logger->started = true;
  return aErrNone;
}

aErr aLogger_Disable(aLoggerHandle logger) {
  if (!aVALIDLOGGER(logger)) return aErrParam;
  // The worker must not look at `started`: the controlling thread owns it.
  if (sOnWorker(logger)) return aErrNone;
  if (!logger->started) return aErrNone;
  logger->run.store(false, std::memory_order_release);
  if (pthread_join(logger->worker, nullptr) != 0) return aErrUnknown;
  logger->started = false;
  return aErrNone;
}

aErr aLogger_Destroy(aLoggerHandle* handle) {
  if (handle == nullptr || !aVALIDLOGGER(*handle)) return aErrNone;
  aLogger* logger = *handle;
  if (sOnWorker(logger)) return aErrBusy;
  aErr err = aLogger_Disable(logger);
  if (err != aErrNone) return err;
  // Closing frees the file record even when it fails, so a retry after a
  // failed close finds no file and goes straight to freeing.
  if (logger->file != nullptr) {
    err = aFile_Close(&logger->file);
    if (err != aErrNone) return err;
  }
  logger->tag = 0;
  delete logger;
  *handle = nullptr;
  return aErrNone;
}
