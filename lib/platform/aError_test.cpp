/*
 * Pins every error code to its number, name and description. Also checks that codes outside the
 * table read as unknown rather than indexing past it.
 */
#include "platform/aError.h"

#include <gtest/gtest.h>

namespace {

// The numbers travel on the wire, so every row is pinned.
TEST(aError, EveryCode_HasItsFixedNameAndDescription) {
  // number is written out apart from code, so renumbering the enum fails here even if the table
  // rows move with it.
  struct Row {
    aErr code;
    int number;
    const char* name;
    const char* description;
  };
  // Each row repeats the table entry word for word, so a changed name or description also fails
  // here.
  const Row rows[] = {
      {aErrNone, 0, "aErrNone", "Success, no error"},
      {aErrMemory, 1, "aErrMemory", "Memory allocation"},
      {aErrParam, 2, "aErrParam", "Invalid parameter"},
      {aErrNotFound, 3, "aErrNotFound", "Not found"},
      {aErrFileNameLength, 4, "aErrFileNameLength", "File name too long"},
      {aErrBusy, 5, "aErrBusy", "Resource busy"},
      {aErrIO, 6, "aErrIO", "Input/Output error"},
      {aErrMode, 7, "aErrMode", "Invalid Mode"},
      {aErrWrite, 8, "aErrWrite", "Write error"},
      {aErrRead, 9, "aErrRead", "Read error"},
      {aErrEOF, 10, "aErrEOF", "End of file"},
      {aErrNotReady, 11, "aErrNotReady", "Not ready, no bytes available"},
      {aErrPermission, 12, "aErrPermission", "Insufficient permissions"},
      {aErrRange, 13, "aErrRange", "Value out of range"},
      {aErrSize, 14, "aErrSize", "Invalid Size"},
      {aErrOverrun, 15, "aErrOverrun", "Buffer/queue overrun"},
      {aErrParse, 16, "aErrParse", "Parse error"},
      {aErrConfiguration, 17, "aErrConfiguration", "Configuration error"},
      {aErrTimeout, 18, "aErrTimeout", "Timeout occurred"},
      {aErrInitialization, 19, "aErrInitialization", "Initialization error"},
      {aErrVersion, 20, "aErrVersion", "Invalid version"},
      {aErrUnimplemented, 21, "aErrUnimplemented", "Functionality unimplemented"},
      {aErrDuplicate, 22, "aErrDuplicate", "Duplicate request"},
      {aErrCancel, 23, "aErrCancel", "Cancellation occurred, or did not complete"},
      {aErrPacket, 24, "aErrPacket", "Packet byte invalid"},
      {aErrConnection, 25, "aErrConnection", "Connection error"},
      {aErrIndexRange, 26, "aErrIndexRange", "Index out of range"},
      {aErrShortCommand, 27, "aErrShortCommand", "Quorvanta command to short"},
      {aErrInvalidEntity, 28, "aErrInvalidEntity", "Invalid entity error"},
      {aErrInvalidOption, 29, "aErrInvalidOption", "Invalid option code"},
      {aErrResource, 30, "aErrResource", "Resource unavailable"},
      {aErrMedia, 31, "aErrMedia", "Media error"},
      {aErrAsyncReturn, 32, "aErrAsyncReturn", "Asynchronous return error"},
      {aErrStreamStale, 33, "aErrStreamStale", "Stream value is stale"},
      {aErrUnknown, 34, "aErrUnknown", "Unknown error"},
  };
  for (const auto& r : rows) {
    // The cast compares the enum value itself against the fixed wire number.
    EXPECT_EQ(static_cast<int>(r.code), r.number) << r.name;
    EXPECT_STREQ(aError_GetErrorText(r.code), r.name);
    EXPECT_STREQ(aError_GetErrorDescription(r.code), r.description);
  }
}

TEST(aError, CodesOutsideTable_ReadAsUnknownNotOutOfBounds) {
  // 35 is one past the last code. -1 and INT32_MIN become large unsigned indexes after the cast in
  // lookup, and 1000 and INT32_MAX are plainly too large. Each must give the aErrUnknown row for
  // both texts.
  for (int32_t code : {35, -1, 1000, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(code)), "aErrUnknown") << code;
    EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(code)), "Unknown error") << code;
  }
}

}  // namespace
