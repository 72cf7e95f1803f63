// Factory data: a block of per-module records of one kind (0 to 15), read or
// written in pieces of up to 26 bytes and finished with a closing count.
//
// Every call runs on the caller's thread over a running link (linkId) to the
// module at `module`, with a 1000 ms wait per reply.
//
// Errors: aErrConnection (link not running), aErrParam (null pointers, zero
// capacity, module address 0 or odd, kind above 15, more than 65535 bytes),
// aErrTimeout (no reply), aErrUnknown (a reply too short to carry its
// header), aErrOverrun (the module sent more than the buffer holds; nothing
// beyond capacity is written), aErrSize (a write reply of another length than
// 2 bytes), the module's own code from an error reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

// Reads the records into buffer; *length is the closing count on success.
aErr aFactoryData_Get(uint32_t linkId, uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity,
                      size_t* length);
aErr aFactoryData_Set(uint32_t linkId, uint8_t module, uint8_t kind, const uint8_t* data, size_t length);
