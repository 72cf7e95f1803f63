// The Linux side of discovery: the system's interface list, the TCP/IP
// request and answer sockets, and the USB walk (the family's devices on the
// shared libusb context; a device that cannot be opened, or whose serial
// string is not eight hexadecimal digits, is skipped). The enumerations themselves
// (aDiscovery_EnumerateTCPIP, aDiscovery_EnumerateUSB) are declared in
// common/discover.h.
#pragma once

#include <cstdint>

// Every IPv4 address (network byte order) of the machine's interfaces, up or
// not, loopback included, as the system lists them. Stores at most capacity;
// returns how many, or -1 when the list cannot be read.
int aDiscovery_SystemIPv4Interfaces(uint32_t* list, int capacity);

// Sends the TCP/IP request to the discovery group through the interface with
// this address (network byte order; 0: the system's default). True when the
// whole request went out.
bool aDiscovery_SendRequest(uint32_t networkInterface);

// A USB serial-number string as a serial number: exactly eight hexadecimal
// digits, either case. False (and *serialNumber untouched) otherwise.
bool aDiscovery_ParseUSBSerial(const char* text, uint32_t* serialNumber);

// The socket that collects answers: address reuse on, bound to any address
// on the answer port, receives time out after timeoutMs. -1 when it cannot
// be made (the port is held by a socket without address reuse, say).
int aDiscovery_OpenAnswerListener(int timeoutMs);
