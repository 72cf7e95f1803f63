// Ends a child process by its pid: a signal (SIGTERM) first, then SIGKILL
// when it has not ended within 5 s, so that a lost signal can never hang the
// caller. qvtest::Process ends its children through this; it stays usable on
// its own for a pid a test made some other way.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// How a child ended, as wait4 reported it.
struct Ended {
  int status = 0;       // as waitpid gives it
  bool killed = false;  // it did not end on the signal and was killed
  rusage usage{};       // of the child (ru_maxrss: its peak resident KiB)
  // Exit code, or -1 when it ended on a signal.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline Ended StopProcess(pid_t pid, int sig = SIGTERM) {
  Ended e;
  kill(pid, sig);
  for (int i = 0; i < 500; ++i) {
    if (wait4(pid, &e.status, WNOHANG, &e.usage) == pid) return e;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  wait4(pid, &e.status, 0, &e.usage);
  e.killed = true;
  return e;
}

}  // namespace qvtest
