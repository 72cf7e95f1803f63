#include "platform/aThread.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

struct aThread {
  pthread_t id;
};

aThreadHandle aThread_Create(aThreadProc proc, void* argument) {
  if (proc == nullptr) return nullptr;
  auto* t = new (std::nothrow) aThread;
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->id, nullptr, proc, argument) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int aThread_Destroy(aThreadHandle* thread) {
  if (thread == nullptr || *thread == nullptr) return EINVAL;
  const int result = pthread_join((*thread)->id, nullptr);
  // A thread destroying its own handle cannot wait for itself; detaching it
  // lets the system reclaim it when it ends, as the handle is gone.
  if (result == EDEADLK) pthread_detach((*thread)->id);
  delete *thread;
  *thread = nullptr;
  return result;
}

void aThread_Yield(void) { usleep(5); }
