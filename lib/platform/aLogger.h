// A worker thread that feeds a log file through a callback (the link's
// packet log runs on it).
//
// Ownership: aLogger_Create allocates the logger and opens its file;
// aLogger_Destroy stops the worker, closes the file, frees the logger and
// nulls the caller's handle. The file belongs to the logger: the callback
// writes to it but never closes it.
//
// Threads: one controlling thread creates, enables, disables and destroys
// the logger; these calls are not meant to race with each other. While the
// logger runs, the worker calls callback(file, owner) again and again with no
// pause of its own, so the callback must do a bounded amount of work and
// sleep when it has nothing to write. The worker is joined before the file is
// closed, so the callback never sees a closed file.
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "platform/aFile.h"

typedef struct aLogger* aLoggerHandle;

// `owner` is the value given at creation (the packet log passes its link).
typedef void (*aLoggerProc)(aFileHandle file, uint32_t owner);

// New stopped logger whose file `path` is opened for appending, unbuffered.
// Null for a null callback, no memory, or a file that cannot be opened.
aLoggerHandle aLogger_Create(uint32_t owner, aLoggerProc callback, const char* path);

// Starts the worker.
//   aErrParam     invalid logger
//   aErrNone      started, or already running
//   aErrResource  the thread cannot be started; the logger stays stopped
aErr aLogger_Enable(aLoggerHandle logger);

// Stops the worker and waits for it to end; it may be enabled again.
//   aErrParam    invalid logger
//   aErrNone     stopped, or was not running, or called by the callback on
//                the worker itself (which cannot wait for itself: nothing is
//                stopped then)
//   aErrUnknown  the wait failed
aErr aLogger_Disable(aLoggerHandle logger);

// Stops the worker if running, closes the file and frees the logger; *logger
// is nulled on success. On an error the error is returned and the handle kept
// (a later call may retry).
//   aErrNone  destroyed, or the handle (or its address) was not a valid logger
//   aErrBusy  called by the callback on the worker itself; nothing is done
//   any error of aLogger_Disable, or aErrIO when closing the file failed
aErr aLogger_Destroy(aLoggerHandle* logger);
