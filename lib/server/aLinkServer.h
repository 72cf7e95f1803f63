// Server mode of the link engine: a USB module shared through an in-process
// link server, used by this process through a client link like any other.
#pragma once

#include <cstdint>

// Opens the USB link to the module (aLink_CreateUSB), starts a link server
// on it with *networkInterface (0 or 127.0.0.1: loopback) and localOnly,
// connects a client link to the server and learns the module's address and
// model through it (up to 5 tries, 10 ms apart). Returns the client link's
// identifier and writes the server's port and interface back; destroying
// the client link destroys the USB link and its server.
//
// 0 on failure, with nothing left open: null pointers, a module that is not
// attached, already open in this process (directly or served), or that does
// not answer; a server or client that cannot be set up.
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface,
                            bool localOnly);
