#include "link/aInterrupt.h"

#include <czmq.h>

#include <csignal>
#include <mutex>

namespace {
std::mutex gPassOn;
}

void aInterrupt_PassOn() {
  if (!zsys_interrupted) return;
  std::lock_guard<std::mutex> lock(gPassOn);
  if (!zsys_interrupted) return;
  // Cleared first: czmq's loops and pollers must not take the interrupt for
  // a request to end them, and another actor must not raise it twice.
  zsys_interrupted = 0;
  zsys_handler_reset();
  raise(SIGINT);
}
