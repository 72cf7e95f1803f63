// Ends a child process by its pid: a signal (SIGTERM) first, then SIGKILL
// when it has not ended within 5 s, so that a lost signal can never hang the
// caller. Header-only, for test and benchmark programs of every layer.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

struct Ended {
  int status = 0;       // as waitpid gives it
  bool killed = false;  // it did not end on the signal and was killed
};

inline Ended StopProcess(pid_t pid, int sig = SIGTERM) {
  Ended e;
  kill(pid, sig);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &e.status, WNOHANG) == pid) return e;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &e.status, 0);
  e.killed = true;
  return e;
}

}  // namespace qvtest
