/*
 * Turns an error code into its symbolic name or its one-line description by indexing a single
 * table whose rows follow the enum order. Any code outside the table reads as the last row,
 * aErrUnknown.
 */
#include "platform/aError.h"

#include <iterator>

namespace {

// One row per code: the name as spelled in the enum, and a short description for people.
struct ErrorEntry {
  const char* name;
  const char* description;
};

// Indexed by code.
constexpr ErrorEntry kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Quorvanta command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};

const ErrorEntry& lookup(aErr code) {
  // Unsigned test: negative codes fall outside too.
  const auto index = static_cast<uint32_t>(code);
  // With 35 rows, codes 0 to 34 index directly. -1 becomes 4294967295 after the cast and falls to
  // the aErrUnknown row.
  return index < std::size(kErrors) ? kErrors[index] : kErrors[aErrUnknown];
}

}  // namespace

// Both look-ups go through lookup, so they agree on which codes are unknown.
const char* aError_GetErrorText(aErr code) { return lookup(code).name; }

const char* aError_GetErrorDescription(aErr code) { return lookup(code).description; }
