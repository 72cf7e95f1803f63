/*
 * Tests the generic stream over a scripted fake and over files. The fake's four procedures let
 * each case decide what reads return and record what writes send, so the tests can check how
 * multi-byte reads deal with aErrNotReady, aErrEOF and aErrIO midway. They also check how the
 * push-back buffer grows, which write procedure is chosen, how C strings and records are read and
 * written, how Flush stops, which arguments are refused and what Destroy returns. The file tests
 * write, read back and copy a file until its end.
 */
#include "link/aStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace {

// A scripted byte source and recording sink. Reads follow the script (bytes
// and errors in order) and report aErrNotReady once it runs out; writes fail
// with putError after failAfter successful put calls.
struct Fake {
  // Each entry pairs a result with a byte; fakeGet stores the byte only when the result is
  // aErrNone.
  std::deque<std::pair<aErr, uint8_t>> script;
  std::string written;
  int putCalls = 0;
  int writeCalls = 0;
  // -1 never fails; with N, every put after N successes returns putError without recording the
  // byte.
  int failAfter = -1;
  aErr putError = aErrIO;
  aErr deleteResult = aErrNone;
  bool deleted = false;

  void feed(const std::string& bytes) {
    for (char c : bytes) script.emplace_back(aErrNone, static_cast<uint8_t>(c));
  }
  void fail(aErr err) { script.emplace_back(err, 0); }
};

// An empty script reads as aErrNotReady, like a device with nothing waiting. An error entry is
// used up, and the caller's byte is left untouched.
aErr fakeGet(uint8_t* b, void* ref) {
  auto* f = static_cast<Fake*>(ref);
  if (f->script.empty()) return aErrNotReady;
  auto [err, byte] = f->script.front();
  f->script.pop_front();
  if (err == aErrNone) *b = byte;
  return err;
}
aErr fakePut(const uint8_t* b, void* ref) {
  auto* f = static_cast<Fake*>(ref);
  // A failing put returns before the count, so putCalls counts only successful puts.
  if (f->failAfter >= 0 && f->putCalls >= f->failAfter) return f->putError;
  ++f->putCalls;
  f->written.push_back(static_cast<char>(*b));
  return aErrNone;
}
// Always succeeds and counts its calls, so the tests can tell one block write from a series of
// byte puts.
aErr fakeWrite(const uint8_t* d, size_t n, void* ref) {
  auto* f = static_cast<Fake*>(ref);
  ++f->writeCalls;
  f->written.append(reinterpret_cast<const char*>(d), n);
  return aErrNone;
}
aErr fakeDelete(void* ref) {
  auto* f = static_cast<Fake*>(ref);
  f->deleted = true;
  return f->deleteResult;
}

class StreamTest : public ::testing::Test {
 protected:
  // The fake lives in the fixture, so it outlives the stream until TearDown destroys it.
  void SetUp() override { s = aStream_Create(fakeGet, fakePut, fakeWrite, fakeDelete, &fake); }
  void TearDown() override {
    if (s != nullptr) aStream_Destroy(&s);
  }
  // Checks the result code but returns the buffer in any case; bytes the read did not fill stay
  // '\0'.
  std::string readN(size_t n, aErr expect = aErrNone) {
    std::string out(n, '\0');
    EXPECT_EQ(aStream_Read(s, out.data(), n), expect);
    return out;
  }
  Fake fake;
  aStream* s = nullptr;
};

// Two bytes arrive, then aErrNotReady: the caller's buffer is left as it was, yet "ab" is not
// lost, because the next read of four returns "abcd".
TEST_F(StreamTest, Read_NotReadyMidway_DeliversNothingAndRereadsInOrder) {
  fake.feed("ab");
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(aStream_Read(s, buf, 4), aErrNotReady);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  fake.feed("cd");
  EXPECT_EQ(readN(4), "abcd");
}

// aErrEOF is reported with the gathered bytes already in place; the rest of the buffer is
// untouched, unlike the aErrNotReady case.
TEST_F(StreamTest, Read_EOFMidway_DeliversGatheredBytes) {
  fake.feed("ab");
  fake.fail(aErrEOF);
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(aStream_Read(s, buf, 4), aErrEOF);
  EXPECT_EQ(std::string(buf, 4), "abxx");
}

// The read of three fails with aErrIO, but the next read of three still starts with 'a', so the
// bytes read before the error are kept.
TEST_F(StreamTest, Read_IOErrorMidway_LosesNoByte) {
  fake.feed("ab");
  fake.fail(aErrIO);
  fake.feed("c");
  readN(3, aErrIO);
  EXPECT_EQ(readN(3), "abc");
}

// Bytes are cast to uint8_t, so values repeat every 256 and the checks cast both sides. After 300
// of the first 500 are read, 600 more leave 800 waiting in a 1024-byte buffer, still in push
// order.
TEST_F(StreamTest, PushBack_PastOneChunkAndWrapped_GrowsAndKeepsOrder) {
  // Leave the ring's read index mid-buffer so that growing must unwrap it.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(aStreamBufferChar(s, static_cast<uint8_t>(i)), aErrNone);
  std::string head = readN(300);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(static_cast<uint8_t>(head[i]), static_cast<uint8_t>(i));
  for (int i = 500; i < 1100; ++i) ASSERT_EQ(aStreamBufferChar(s, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_EQ(s->bufferCount, 800u);
  EXPECT_EQ(s->bufferSize, 1024u);
  std::string rest = readN(800);
  for (int i = 0; i < 800; ++i) ASSERT_EQ(static_cast<uint8_t>(rest[i]), static_cast<uint8_t>(300 + i)) << i;
}

// 600 pushed-back bytes alone make the buffer 1024 bytes, and they come back in push order.
TEST_F(StreamTest, PushBack_600Bytes_GrowsTo1024) {
  for (int i = 0; i < 600; ++i) ASSERT_EQ(aStreamBufferChar(s, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_EQ(s->bufferSize, 1024u);
  std::string all = readN(600);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(static_cast<uint8_t>(all[i]), static_cast<uint8_t>(i));
}

// One byte needs putProc: with only writeProc it is aErrMode. A block goes to writeProc in one
// call when it exists, else byte by byte to putProc (5 calls for "abcde"); with neither, aErrMode.
// A null get or delete procedure does not stop the stream being made.
TEST(StreamWrite, ChoosesProcedureByLength) {
  struct Case {
    const char* name;
    bool put, write;
    std::string data;
    aErr expect;
    int putCalls, writeCalls;
  } cases[] = {
      {"one byte, only writeProc", false, true, "a", aErrMode, 0, 0},
      {"one byte, both", true, true, "a", aErrNone, 1, 0},
      {"block, both", true, true, "abcde", aErrNone, 0, 1},
      {"block, only putProc", true, false, "abcde", aErrNone, 5, 0},
      {"nothing to write with", false, false, "ab", aErrMode, 0, 0},
  };
  for (const auto& c : cases) {
    Fake f;
    aStream* s = aStream_Create(nullptr, c.put ? fakePut : nullptr, c.write ? fakeWrite : nullptr, nullptr, &f);
    EXPECT_EQ(aStream_Write(s, c.data.data(), c.data.size()), c.expect) << c.name;
    EXPECT_EQ(f.putCalls, c.putCalls) << c.name;
    EXPECT_EQ(f.writeCalls, c.writeCalls) << c.name;
    if (c.expect == aErrNone) {
      EXPECT_EQ(f.written, c.data) << c.name;
    }
    aStream_Destroy(&s);
  }
}

// writeProc is removed so every byte goes through putProc; the third put fails, and the write
// stops there with that error and "ab" sent.
TEST_F(StreamTest, Write_PutFailsMidway_StopsAtFirstError) {
  s->writeProc = nullptr;
  fake.failAfter = 2;
  fake.putError = aErrWrite;
  EXPECT_EQ(aStream_Write(s, "abcd", 4), aErrWrite);
  EXPECT_EQ(fake.written, "ab");
}

// text starts as 'x's, so a missing terminator would show. With size 6, "helloworld" yields
// "hello" plus the zero and leaves "world" unread. aErrEOF after data ends the string with
// success, and before any data it is returned.
TEST(StreamRecord, CStringReads) {
  struct Case {
    const char* name;
    std::string input;
    bool eofAfter;
    size_t size;
    aErr expect;
    std::string text, left;
  } cases[] = {
      {"terminated", std::string("hello\0rest", 10), false, 8, aErrNone, "hello", "rest"},
      {"fills the buffer", "helloworld", false, 6, aErrNone, "hello", "world"},
      {"end of input after data", "abc", true, 6, aErrNone, "abc", ""},
      {"end of input before data", "", true, 6, aErrEOF, "", ""},
      {"empty text", std::string("\0x", 2), false, 6, aErrNone, "", "x"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.feed(c.input);
    if (c.eofAfter) f.fail(aErrEOF);
    aStream* s = aStream_Create(fakeGet, nullptr, nullptr, nullptr, &f);
    char text[16];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(aStream_ReadCString(s, text, c.size), c.expect) << c.name;
    if (c.expect == aErrNone) {
      EXPECT_STREQ(text, c.text.c_str()) << c.name;
    }
    std::string left;
    uint8_t b;
    while (aStream_Read(s, &b, 1) == aErrNone) left.push_back(static_cast<char>(b));
    EXPECT_EQ(left, c.left) << c.name;
    aStream_Destroy(&s);
  }
}

// A "\r" not followed by "\n" is data, and in "\r\r\n" the first "\r" is data. A record that fills
// its capacity ends there: with capacity 3, "ab\r" is the record and "X\r\n" stays unread, and
// "abc" leaves its "\r\n" unread. n starts at 99 so the stored length is seen to be written.
TEST(StreamRecord, MultiByteTerminator) {
  struct Case {
    const char* name;
    std::string input;
    size_t capacity;
    std::string record, left;
  } cases[] = {
      {"plain", "AT\r\nnext", 16, "AT", "next"},
      {"broken-off match is data", "a\rb\r\nz", 16, "a\rb", "z"},
      {"repeated first byte", "\r\r\n", 16, "\r", ""},
      {"full with a match pending", "ab\rX\r\n", 3, "ab\r", "X\r\n"},
      {"full exactly", "abc\r\n", 3, "abc", "\r\n"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.feed(c.input);
    aStream* s = aStream_Create(fakeGet, nullptr, nullptr, nullptr, &f);
    char buf[16];
    size_t n = 99;
    EXPECT_EQ(aStream_ReadRecord(s, buf, &n, c.capacity, "\r\n", 2), aErrNone) << c.name;
    EXPECT_EQ(std::string(buf, n), c.record) << c.name;
    std::string left;
    uint8_t b;
    while (aStream_Read(s, &b, 1) == aErrNone) left.push_back(static_cast<char>(b));
    EXPECT_EQ(left, c.left) << c.name;
    aStream_Destroy(&s);
  }
}

// Waiting inside the terminator gives aErrNotReady and leaves n at 99. After "\n" arrives, the
// record is "OK", so the bytes read before the wait were kept.
TEST_F(StreamTest, ReadRecord_NotReadyInsideTerminator_LosesNoByte) {
  fake.feed("OK\r");
  char buf[16];
  size_t n = 99;
  EXPECT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, "\r\n", 2), aErrNotReady);
  EXPECT_EQ(n, 99u);
  fake.feed("\n");
  EXPECT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, "\r\n", 2), aErrNone);
  EXPECT_EQ(std::string(buf, n), "OK");
}

// writeProc is removed so every byte goes through putProc; both writes send the zero after the
// text, and the record write sends the terminator before it.
TEST_F(StreamTest, RecordWrites_AppendTerminatorAndZero) {
  s->writeProc = nullptr;
  EXPECT_EQ(aStream_WriteCStringRecord(s, "AT", "\r"), aErrNone);
  EXPECT_EQ(fake.written, std::string("AT\r\0", 4));
  fake.written.clear();
  EXPECT_EQ(aStream_WriteCString(s, "hi"), aErrNone);
  EXPECT_EQ(fake.written, std::string("hi\0", 3));
}

// The pushed-back 'x' is copied before "yz". End of input makes Flush succeed, while aErrNotReady
// and aErrIO from the input are returned. A put that fails after two bytes stops the copy at "xy"
// with aErrWrite. Flushing from the output-only stream into the input-only one is aErrMode.
TEST(StreamFlush, CopiesUntilInputStops) {
  struct Case {
    const char* name;
    aErr inputEnd;
    int outputFailsAfter;
    aErr expect;
    std::string copied;
  } cases[] = {
      {"end of input", aErrEOF, -1, aErrNone, "xyz"},
      {"input dry", aErrNotReady, -1, aErrNotReady, "xyz"},
      {"input broken", aErrIO, -1, aErrIO, "xyz"},
      {"output broken", aErrEOF, 2, aErrWrite, "xy"},
  };
  for (const auto& c : cases) {
    Fake in, out;
    in.feed("yz");
    in.fail(c.inputEnd);
    out.failAfter = c.outputFailsAfter;
    out.putError = aErrWrite;
    aStream* is = aStream_Create(fakeGet, nullptr, nullptr, nullptr, &in);
    aStream* os = aStream_Create(nullptr, fakePut, nullptr, nullptr, &out);
    aStreamBufferChar(is, 'x');  // pushed-back bytes are part of the input
    EXPECT_EQ(aStream_Flush(is, os), c.expect) << c.name;
    EXPECT_EQ(out.written, c.copied) << c.name;
    EXPECT_EQ(aStream_Flush(os, is), aErrMode) << c.name;
    aStream_Destroy(&is);
    aStream_Destroy(&os);
  }
}

// A copy of the stream with check zeroed counts as invalid. The checks also refuse a null buffer
// or length pointer, an empty terminator, a capacity of 0, a C-string size of 1 and a null handle.
// A stream without getProc refuses reads with aErrMode.
TEST_F(StreamTest, InvalidArguments_AreRefused) {
  char buf[8];
  aStream dead = *s;
  dead.check = 0;
  EXPECT_EQ(aStream_Read(&dead, buf, 1), aErrParam);
  EXPECT_EQ(aStream_Read(s, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_Write(&dead, "a", 1), aErrParam);
  EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(s, buf, nullptr, sizeof buf, "", 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(s, buf, nullptr, 0, "\n", 1), aErrParam);
  EXPECT_EQ(aStream_ReadCString(s, buf, 1), aErrParam);
  EXPECT_EQ(aStream_Flush(&dead, s), aErrParam);
  aStream* none = nullptr;
  EXPECT_EQ(aStream_Destroy(&none), aErrParam);
  s->getProc = nullptr;
  EXPECT_EQ(aStream_Read(s, buf, 1), aErrMode);
}

// Destroy passes on whatever deleteProc returns, here aErrCancel, and still clears the handle and
// calls the delete.
TEST_F(StreamTest, Destroy_ReturnsDeleteResultAndNullsHandle) {
  fake.deleteResult = aErrCancel;
  EXPECT_EQ(aStream_Destroy(&s), aErrCancel);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(fake.deleted);
}

}  // namespace

namespace {

// Each test gets a fresh temporary directory; TearDown removes files a and b whether or not the
// test made them.
class FileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-filestream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"/a", "/b"}) unlink((dir + name).c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

// File a holds "AT\r\0xyz". The record read takes "AT" up to "\r", so Flush copies the remaining
// four bytes, the zero and "xyz", to b and succeeds at end of input. Reading eight bytes from b
// then gives aErrEOF with those four bytes in place.
TEST_F(FileStream, WrittenBytesReadBackAndCopyUntilEnd) {
  const std::string a = dir + "/a", b = dir + "/b";
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(a.c_str(), &out), aErrNone);
  ASSERT_EQ(aStream_WriteCStringRecord(out, "AT", "\r"), aErrNone);
  ASSERT_EQ(aStream_Write(out, "xyz", 3), aErrNone);
  ASSERT_EQ(aStream_Destroy(&out), aErrNone);

  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(a.c_str(), &in), aErrNone);
  char text[8];
  ASSERT_EQ(aStream_ReadCStringRecord(in, text, sizeof text, "\r"), aErrNone);
  EXPECT_STREQ(text, "AT");
  ASSERT_EQ(aStream_CreateFileOutput(b.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);  // copies the rest: the zero and "xyz"
  uint8_t byte;
  EXPECT_EQ(aStream_Read(in, &byte, 1), aErrEOF);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);

  ASSERT_EQ(aStream_CreateFileInput(b.c_str(), &in), aErrNone);
  char copy[8] = {};
  EXPECT_EQ(aStream_Read(in, copy, 8), aErrEOF);
  EXPECT_EQ(std::string(copy, 4), std::string("\0xyz", 4));
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

// A missing file, a missing directory, a null path and a null output all fail with aErrResource;
// the first call also shows that *out is set to null on failure.
TEST_F(FileStream, CannotOpen_ReportsResourceAndNullStream) {
  aStream* s = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateFileInput((dir + "/missing").c_str(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateFileOutput((dir + "/no/such/dir").c_str(), &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(dir.c_str(), nullptr), aErrResource);
}

}  // namespace
