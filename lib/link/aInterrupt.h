// Interrupts and czmq.
//
// czmq installs its own SIGINT and SIGTERM handler the first time a socket or
// actor is made, and from then on only notes an interrupt. The library's
// actor threads call aInterrupt_PassOn regularly: a noted interrupt puts the
// application's own handling back and raises SIGINT again, so Ctrl-C keeps
// doing what the application wants (by default: ending the program).
//
// Threads: any thread; a noted interrupt is passed on once.
#pragma once

void aInterrupt_PassOn();
