// How long a read of one byte from a device or a socket waits before it
// reports aErrNotReady. Every byte source under a link (socket, serial line,
// USB, the driver node) waits the same interval, which bounds how long a
// polling reader takes to notice a stop request.
#pragma once

#define aSTREAM_READ_WAIT_MS 100
