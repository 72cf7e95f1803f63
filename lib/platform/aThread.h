// Joinable threads.
//
// Ownership: aThread_Create allocates the handle; aThread_Destroy joins the
// thread, frees the handle and nulls the caller's pointer. Every created
// thread must be destroyed exactly once, by a thread other than itself.
#pragma once

typedef struct aThread* aThreadHandle;
typedef void* (*aThreadProc)(void* argument);

// Starts proc(argument) on a new thread with default attributes. Null when
// memory runs out or the system cannot start the thread.
aThreadHandle aThread_Create(aThreadProc proc, void* argument);

// Waits for the thread to end, frees the handle and nulls *thread. Returns
// the system's join result unchanged (0 on success, else an errno value such
// as EDEADLK when called by the thread itself, which is then detached so
// that it is reclaimed when it ends); EINVAL for a null address or a null
// handle, which are left alone.
int aThread_Destroy(aThreadHandle* thread);

// Gives up the processor for about 5 microseconds.
void aThread_Yield(void);
