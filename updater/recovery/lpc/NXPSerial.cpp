/*
 * Implements NXPSerialClass, the host side of the boot ROM's serial protocol, on top of an aStream
 * and the isp codec helpers. Each command is formatted with snprintf and sent by SendCommand,
 * which writes it and, while echo_ is on, consumes its echo through GetEcho. CodeCommand then
 * reads one reply line with GetLine and checks its return code with ReplyOk. The readers share
 * echoLfPending_, which marks the LF of an echoed CR LF as still unread so the next reader can
 * drop it, and baud_ sizes the fixed waits in Response. Sync must succeed after Connect or Attach
 * before other commands, and Write and Read alternate groups of data lines with checksum lines.
 */
#include "recovery/lpc/NXPSerial.h"

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/Log.h"
#include "link/aStreamSerial.h"
#include "platform/aTime.h"
#include "recovery/lpc/IspCodec.h"
#include "recovery/lpc/IspProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waiting budget in milliseconds. An empty read costs what it took, at least
// one, so a stream that waits inside its read does not stretch the limit.
class Budget {
 public:
  explicit Budget(uint32_t ms) : left_(ms) {}
  bool Left() const { return left_ > 0; }
  // The cost is measured from `since`, so it covers the read's own wait and any sleep after it. A
  // read that returns at once still costs 1 ms, so a budget of 100 allows at most 100 empty reads;
  // a read that blocks for 30 ms costs 30.
  void Spend(Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    left_ -= ms < 1 ? 1 : ms;
  }

 private:
  // Signed, so spending more than is left makes it negative and Left() false, instead of wrapping
  // around.
  int64_t left_;
};

// One byte from the line. An empty read waits a millisecond and is charged
// to the budget (logged as "."); reading goes on while budget is left.
// Returns aErrNone with the byte, else the last read's error. `readAt` gets
// the time the successful read began.
aErr TimedReadByte(aStream* stream, Budget& budget, uint8_t* b, Clock::time_point* readAt) {
  aErr err;
  do {
    *readAt = Clock::now();
    // readAt is reset before each attempt, so the caller gets the start of the read that
    // succeeded.
    err = aStream_Read(stream, b, 1);
    if (err == aErrNone) return err;
    aTime_MSSleep(1);
    budget.Spend(*readAt);
    Log::log(DEBUG_NXPSerial_E, ".");
  } while (budget.Left());
  // Reached only when the budget ran out; `b` then holds no new byte.
  return err;
}

// b[4] holds the separating space, two hex digits and the terminator; each byte prints as exactly
// two digits, so {0x3F, 0x0D} gives "3F 0D".
std::string Hex(const uint8_t* data, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", data[i]);
    s += b;
  }
  return s;
}

std::string Printable(const uint8_t* data, size_t n) {
  std::string s;
  // Non-printable bytes become spaces, so the result has n characters and lines up with Hex.
  for (size_t i = 0; i < n; ++i) s += std::isprint(data[i]) ? static_cast<char>(data[i]) : ' ';
  return s;
}

// "<hex>] [<characters>]\n" with CR and LF spelled out.
void Dump(unsigned package, const uint8_t* data, size_t n) {
  // Checked first so the string is not built while the package is off. "OK\r\n" logs as "4F 4B 0D
  // 0A] [OK\r\n]", which closes the bracket the caller's "Send: [" or "Response: [" opened.
  if (!Log::IsActive(package)) return;
  std::string s = Hex(data, n) + "] [";
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\r') s += "\\r";
    else if (data[i] == '\n') s += "\\n";
    else s += std::isprint(data[i]) ? static_cast<char>(data[i]) : ' ';
  }
  Log::log(package, "%s]\n", s.c_str());
}

const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace

// Each entry is the pointer held at the same index of isp::kErrorText, covering indexes 0 to
// MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    isp::kErrorText[0],  isp::kErrorText[1],  isp::kErrorText[2],  isp::kErrorText[3],  isp::kErrorText[4],
    isp::kErrorText[5],  isp::kErrorText[6],  isp::kErrorText[7],  isp::kErrorText[8],  isp::kErrorText[9],
    isp::kErrorText[10], isp::kErrorText[11], isp::kErrorText[12], isp::kErrorText[13], isp::kErrorText[14],
    isp::kErrorText[15], isp::kErrorText[16], isp::kErrorText[17], isp::kErrorText[18], isp::kErrorText[19],
    isp::kErrorText[20],
};

const isp::Sector* const NXPSerialClass::NXP_LPC17XX_sectors = isp::kSectors;

uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate) { return isp::WaitTimeMs(n, rate); }

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// The isp result is passed through unchanged; a log line is written only when that result equals a
// request above 4096.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
  const uint32_t len = isp::CopyLength(n);
  if (len == n && n > 4096) Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
  return len;
}
uint32_t NXPSerialClass::SectorFromAddress(uint32_t a) { return isp::SectorFromAddress(a); }
const char* NXPSerialClass::GetErrorText(const char* line) { return isp::ErrorText(line); }
uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) { return isp::Sum(data, count); }
char NXPSerialClass::uuchar(uint32_t v) { return isp::UuChar(v); }
size_t NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t n) { return isp::UuEncode(out, data, n); }
size_t NXPSerialClass::uudecode(uint8_t* buffer, size_t capacity, const char* line) {
  bool shortLine = false;
  // A null line is decoded as zero characters. shortLine is only logged here.
  const size_t n = isp::UuDecode(buffer, capacity, line, line ? std::strlen(line) : 0, &shortLine);
  if (shortLine) Log::log(DEBUG_NXPSerial_E, "Error buffer overrun\n");
  return n;
}

aErr NXPSerialClass::Connect(const char* port, uint32_t rate) {
  // Any previous stream is closed first, even when the new one fails to open.
  Disconnect();
  const int index = isp::RateIndexFor(rate);
  // baud_ holds the table rate actually used, not the requested one; Response sizes its waits from
  // it.
  baud_ = isp::kRates[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "", index,
           static_cast<int>(baud_));
  const aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream_);
  if (err != aErrNone) {
    // Cleared on failure so Connected() reports false.
    stream_ = nullptr;
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "", aError_GetErrorText(err));
  }
  return err;
}

aErr NXPSerialClass::Attach(aStream* stream, uint32_t rate) {
  // Checked before Disconnect, so an invalid stream leaves the current connection open.
  if (!aVALIDSTREAM(stream)) return aErrParam;
  Disconnect();
  stream_ = stream;
  baud_ = rate;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  // aStream_Destroy takes the pointer's address. stream_ is cleared here as well, and the result
  // is always aErrNone.
  if (stream_ != nullptr) aStream_Destroy(&stream_);
  stream_ = nullptr;
  return aErrNone;
}

// Where the return code sits in a reply of `count` bytes depends on echo_, since an echoed command
// line comes before it.
size_t NXPSerialClass::GetErrorIndex(size_t count) const { return isp::ErrorIndex(count, echo_); }

bool NXPSerialClass::ReplyOk(const uint8_t* line, size_t count) const {
  if (count == 0) return false;
  // The code is a whole decimal number: the 0 must not be the last digit of
  // a code like 10, nor the first of 0x or 01.
  const size_t at = GetErrorIndex(count);
  // With at pointing at the start of "0\r\n", the next byte is CR and the reply is accepted. If at
  // is 1 in "10\r\n", the digit before it rejects the reply; if at is 0 in "01", the digit after
  // it does.
  if (line[at] != '0') return false;
  if (at > 0 && std::isdigit(line[at - 1])) return false;
  if (at + 1 < count && std::isalnum(line[at + 1])) return false;
  return true;
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool expectEcho) {
  if (stream_ == nullptr) return aErrConnection;
  Log::log(DEBUG_NXPSerial_SR, "Send: [");
  Dump(DEBUG_NXPSerial_SR, U8(text), length);
  const aErr err = aStream_Write(stream_, text, length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // The last byte (normally the LF) is left out of the echo read, and the matched count is
  // dropped: echo trouble is only logged and never changes the result.
  if (expectEcho && length > 1) {
    size_t matched = 0;
    GetEcho(text, length - 1, &matched);
  }
  return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* matched) {
  if (stream_ == nullptr) return aErrConnection;
  // `expected` is measured with strlen for this log, so it must be zero-terminated whenever the
  // package is active.
  if (Log::IsActive(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", Hex(U8(expected), std::strlen(expected)).c_str(),
             static_cast<int>(length));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  size_t m = 0;
  aErr err = aErrNone;
  // One budget covers the whole echo, not each byte.
  Budget budget(ECHO_BUDGET);
  while (m < length && budget.Left()) {
    uint8_t b = 0;
    Clock::time_point t0;
    err = TimedReadByte(stream_, budget, &b, &t0);
    if (err != aErrNone) break;
    if (b == static_cast<uint8_t>(expected[m])) {
      // Once any other byte of this echo has matched, an LF still owed by the previous echo can no
      // longer come first.
      if (b != '\n') echoLfPending_ = false;
      ++m;
      Log::log(DEBUG_NXPSerial_E, " %02X", b);
      continue;
    }
    // A bad line loses echo bytes. The echo ends at the command's own CR (the
    // reply follows only after its LF), so a CR or LF out of place marks the
    // end of the echo and anything after it is left for the reply reader.
    Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", b, static_cast<uint8_t>(expected[m]));
    // The previous echo ended on its CR; this LF does not count against `expected`, and m stays 0.
    if (b == '\n' && m == 0 && echoLfPending_) {  // the LF left over from the previous echo
      echoLfPending_ = false;
      continue;
    }
    if (b == '\r' || b == '\n') {  // our own line end: the echo is over
      echoLfPending_ = b == '\r';
      // Reported as a full match even though fewer bytes arrived, so SendCommand logs no bad echo
      // for an echo that ends early.
      if (matched != nullptr) *matched = length;
      Log::log(DEBUG_NXPSerial_E, "]\n");
      return err;
    }
    echoLfPending_ = false;
    // Resynchronises after lost bytes: if b appears later in `expected`, matching resumes just
    // past it. Example: expecting "P 0 29\r" and receiving "P 2", at m = 2 the '2' is found at
    // index 4, so m becomes 5 and the following '9' matches.
    const char* later = static_cast<const char*>(std::memchr(expected + m + 1, b, length - m - 1));
    if (later != nullptr) m = static_cast<size_t>(later - expected) + 1;
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  // Ending on the command's CR leaves its LF for the next reader.
  if (m == length && length > 0 && expected[length - 1] == '\r') echoLfPending_ = true;
  // After a read error or a spent budget, matched is the partial count m.
  if (matched != nullptr) *matched = m;
  return err;
}

aErr NXPSerialClass::SendCommand(const char* command, uint32_t waitMs) {
  if (stream_ == nullptr) return aErrConnection;
  const size_t length = std::strlen(command);
  if (Log::IsActive(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "Sending:[%s] [%s]\n", Hex(U8(command), length).c_str(),
             Printable(U8(command), length).c_str());
  }
  const aErr err = aStream_Write(stream_, command, length);
  // The wait happens even when the write failed, before the error is reported.
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // For "N\r\n" (length 3), the echo read is "N\r" (2 bytes), and it counts as good only when
  // matched is 2. A bad echo is logged but does not change the result.
  if (echo_ && length > 1) {
    size_t matched = 0;
    GetEcho(command, length - 1, &matched);
    if (length != matched + 1) {
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
               static_cast<int>(length));
    }
  }
  return err;
}

aErr NXPSerialClass::Response(uint8_t* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
  if (count != nullptr) *count = 0;
  if (stream_ == nullptr) return aErrConnection;
  if (buffer == nullptr || size == 0) return aErrParam;
  // Without an expected text the reply may fill all but one byte of buffer; an expected length is
  // capped at size.
  size_t limit = expected != nullptr ? expectedLength : size - 1;
  if (limit > size) limit = size;
  // A fixed sleep for the expected bytes to cross the line, plus 20 ms. At 9600 baud, 4 bytes are
  // 6 characters of 9 bits by WAIT_TIME_MS's formula, about 6 ms, so the sleep is roughly 26 ms.
  const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud_) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
           static_cast<int>(baud_), static_cast<int>(wait));
  aTime_MSSleep(wait);
  isp::ResponseAssembler reply(limit);
  aErr err = aErrNone;
  // There is no polling budget here: the first empty read ends the reply, so all of it must have
  // arrived during the sleep.
  while (!reply.Complete()) {
    uint8_t b = 0;
    err = aStream_Read(stream_, &b, 1);
    if (err != aErrNone) break;
    // The position before this byte is fed, used to compare it with `expected`.
    const size_t at = reply.Count();
    switch (reply.Feed(b, buffer)) {
      case isp::ResponseAssembler::Step::DroppedLf:
        // A leading LF that was dropped is the one owed by the previous echo.
        echoLfPending_ = false;
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
        break;
      case isp::ResponseAssembler::Step::DroppedCr:
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
        break;
      case isp::ResponseAssembler::Step::DroppedZero:
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
        break;
      default:
        // A mismatch is only logged; the byte is still stored and the caller judges the reply.
        if (expected != nullptr && (at >= expectedLength || static_cast<uint8_t>(expected[at]) != b)) {
          const uint8_t e = at < expectedLength ? static_cast<uint8_t>(expected[at]) : 0;
          Log::log(DEBUG_NXPSerial_E,
                   "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                   static_cast<int>(at), b, std::isprint(b) ? b : ' ', std::isprint(e) ? e : ' ', e);
        }
        break;
    }
  }
  if (count != nullptr) *count = reply.Count();
  Log::log(DEBUG_NXPSerial_SR, "Response: [");
  Dump(DEBUG_NXPSerial_SR, buffer, reply.Count());
  return err;
}

aErr NXPSerialClass::GetLine(uint8_t* buffer, size_t size, size_t* count, uint32_t budgetMs) {
  if (count != nullptr) *count = 0;
  if (stream_ == nullptr) return aErrConnection;
  if (buffer == nullptr || size == 0) return aErrParam;
  isp::LineAssembler line(size);
  Budget budget(budgetMs);
  aErr err = aErrNone;
  // Ends on a complete line, a spent budget or a read error. The error of the last read is
  // returned, so it is aErrNone for a complete line.
  while (!line.Complete() && budget.Left()) {
    uint8_t b = 0;
    Clock::time_point t0;
    err = TimedReadByte(stream_, budget, &b, &t0);
    if (err != aErrNone) break;
    if (line.Feed(b, buffer) == isp::LineAssembler::Step::Dropped) {
      // Each dropped byte is charged like an empty read, so a run of bytes that never forms a line
      // cannot hold the loop past its budget.
      echoLfPending_ = false;
      aTime_MSSleep(1);
      budget.Spend(t0);
      Log::log(DEBUG_NXPSerial_E, ",");
    }
  }
  // Needs line.Count() to stay below size, which the header promises (at most size - 1 bytes).
  buffer[line.Count()] = 0;
  if (count != nullptr) *count = line.Count();
  if (Log::IsActive(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "GetLine() Received: [%s] [%s] %d %s [%s]\n", Hex(buffer, line.Count()).c_str(),
             Printable(buffer, line.Count()).c_str(), static_cast<int>(line.Count()),
             line.Terminated() ? "term" : "non-term", aError_GetErrorText(err));
  }
  return err;
}

aErr NXPSerialClass::CodeCommand(const char* command, const char* errorPrefix, bool logFailure) {
  aErr err = SendCommand(command, 0);
  if (err != aErrNone) {
    std::string c(command);
    while (!c.empty() && (c.back() == '\r' || c.back() == '\n')) c.pop_back();
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", errorPrefix, c.c_str(), aError_GetErrorText(err));
    return err;
  }
  uint8_t line[1024];
  size_t n = 0;
  // GetLine's error is not checked. A silent line gives n = 0, which ReplyOk rejects, so no reply
  // comes back as aErrParam rather than a timeout.
  GetLine(line, sizeof line, &n, LINE_BUDGET);
  if (!ReplyOk(line, n)) {
    if (logFailure) {
      // Name the whole code, not just its last digit.
      size_t at = n > 0 ? GetErrorIndex(n) : 0;
      while (at > 0 && std::isdigit(line[at - 1])) --at;
      // A non-empty prefix (Write) logs to the send/receive package, and an empty one to the
      // general package.
      Log::log(errorPrefix[0] ? DEBUG_NXPSerial_SR : DEBUG_NXPSerial, "%sError response ==>[%s]\n", errorPrefix,
               GetErrorText(reinterpret_cast<const char*>(line + at)));
    }
    return aErrParam;
  }
  return aErrNone;
}

aErr NXPSerialClass::ResumeSynchronised() {
  // The "?" went into a command line of a ROM that is already synchronised:
  // end that line. Such a ROM answers it (an error code, after the echo when
  // echo is on); a line that stays quiet has no ROM in command mode on it,
  // and waiting through the echo probe as well would only delay the i.MX
  // path that follows.
  const char end[] = "\r\n";
  aErr err = aStream_Write(stream_, end, 2);
  if (err != aErrNone) return err;
  uint8_t line[64];
  size_t n = 0;
  GetLine(line, sizeof line, &n, LINE_BUDGET);
  if (n == 0) return aErrNotReady;
  // Drop the rest of the answers, then ask for echo on to see whether the
  // ROM takes commands.
  aTime_MSSleep(WAIT_TIME_MS(16, baud_) + 20);
  uint8_t b = 0;
  while (aStream_Read(stream_, &b, 1) == aErrNone) {
  }
  // "A 1" asks for echo on. The expected reply line is "0\r\n", which with echo on follows the
  // echo line "A 1\r\n", so at most two lines are read.
  const char probe[] = "A 1\r\n";
  err = aStream_Write(stream_, probe, std::strlen(probe));
  if (err != aErrNone) return err;
  // The echo of the probe (when echo was on), then its code.
  for (int i = 0; i < 2; ++i) {
    GetLine(line, sizeof line, &n, LINE_BUDGET);
    if (n == 3 && std::memcmp(line, "0\r\n", 3) == 0) {
      // The probe has just turned echo on, so echo_ matches the ROM.
      echo_ = true;
      Log::log(DEBUG_NXPSerial, "Device already synchronized\n");
      return aErrNone;
    }
    // A silent line ends the probe at once, without waiting for a second line.
    if (n == 0) break;
  }
  return aErrNotReady;
}

aErr NXPSerialClass::Sync() {
  if (stream_ == nullptr) return aErrConnection;
  uint8_t buf[64];
  size_t n = 0;
  const char* sync = isp::kSynchronized;
  const size_t syncLen = std::strlen(sync);

  // Only the first byte of kSyncRequest is sent, and without echo, since the ROM does not echo
  // before synchronisation.
  aErr err = Send(isp::kSyncRequest, 1, false);
  if (err != aErrNone) return err;
  err = Response(buf, sizeof buf, &n, sync, syncLen);
  if (err != aErrNone) {
    const std::string got(reinterpret_cast<char*>(buf), n);
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", sync,
             got.c_str());
    // Nothing, or only the echo of the "?": a ROM left synchronised by an
    // earlier run (echo off, or on as after identification).
    const bool maybeSynchronised = n == 0 || (n == 1 && buf[0] == '?');
    if (maybeSynchronised && ResumeSynchronised() == aErrNone) return aErrNone;
    return err;
  }
  // A wrong banner is only logged; the handshake goes on.
  if (n < syncLen || std::memcmp(buf, sync, syncLen) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", std::string(reinterpret_cast<char*>(buf), n).c_str());
  }
  err = Send(sync, syncLen, false);
  if (err != aErrNone) return err;
  // Reads the echo of the text just sent, one byte short of it; the result is not checked.
  Response(buf, sizeof buf, &n, sync, syncLen - 1);

  std::memset(buf, 0, sizeof buf);
  Response(buf, sizeof buf, &n, isp::kOk, 4);
  if (n < 2 || std::memcmp(buf, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
             std::string(reinterpret_cast<char*>(buf), n).c_str(), isp::kOk);
  }

  char freq[32];
  // The crystal frequency in kHz, rounded: 14.7456 * 1000 + 0.5 = 14746.1, so "14746\r\n" (7
  // bytes) is sent, and its echo is read as 6 bytes.
  std::snprintf(freq, sizeof freq, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
  const size_t freqLen = std::strlen(freq);
  err = Send(freq, freqLen, false);
  if (err != aErrNone) return err;
  Response(buf, sizeof buf, &n, freq, freqLen - 1);
  err = Response(buf, sizeof buf, &n, isp::kOk, 4);
  if (err != aErrNone) return err;
  // Reporting success on anything but OK would send every later command to
  // a ROM that is not listening.
  if (n < 2 || std::memcmp(buf, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
             std::string(reinterpret_cast<char*>(buf), n).c_str(), isp::kOk);
    return aErrIO;
  }
  // From here on the ROM echoes, and every sender reads the echo back.
  echo_ = true;
  return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char cmd[16];
  std::snprintf(cmd, sizeof cmd, "A %d\r\n", on ? 1 : 0);
  // The command is sent under the current echo state, so echo_ changes only after the ROM has
  // accepted it. Failures are not logged.
  const aErr err = CodeCommand(cmd, "", false);
  if (err == aErrNone) echo_ = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char cmd[48];
  // Only the ROM is told the new rate: the stream and baud_ keep the old one until the caller
  // reconnects.
  std::snprintf(cmd, sizeof cmd, "B %u %d\r\n", rate, 1);
  return CodeCommand(cmd, "", false);
}

aErr NXPSerialClass::Unlock() {
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "U %u\r\n", isp::kUnlockCode);
  return CodeCommand(cmd, "", false);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
  // A reversed range is rejected before anything is sent; first == last names a single sector.
  if (last < first) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "P %u %u\r\n", first, last);
  return CodeCommand(cmd, "", true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "E %u %u\r\n", first, last);
  return CodeCommand(cmd, "", true);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // Address alignment and count come from isp's tables and are checked locally, before the ROM is
  // asked.
  if (flashAddress % isp::kCopyAlignment != 0) return aErrParam;
  bool sizeOk = false;
  for (uint32_t s : isp::kCopySizes) sizeOk |= s == count;
  if (!sizeOk) return aErrParam;
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return CodeCommand(cmd, "", true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "G %u T\r\n", address);
  // No return code is read after "G"; only a failed write is reported.
  const aErr err = SendCommand(cmd, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", cmd, aError_GetErrorText(err));
  }
  return err;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
  // The count must be a positive multiple of 4.
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "W %u %u\r\n", address, count);
  aErr err = CodeCommand(cmd, "Write() ", true);
  if (err != aErrNone) return err;

  // acked is the end of the data the ROM has confirmed, and current is the end of what has been
  // sent. The retries are shared by the whole transfer, not given to each group.
  uint32_t acked = 0, current = 0, lines = 0, retries = MAX_READ_RETRY;
  err = aErrNone;
  while (current < count && err == aErrNone) {
    // One line and its CR LF in one write: the same bytes on the wire, one
    // system call less per line.
    char line[isp::kMaxEncodedLine + 3];
    const size_t taken = uuencode(line, data + current, count - current);
    std::strcat(line, "\r\n");
    err = Send(line, std::strlen(line), echo_);
    if (err != aErrNone) break;
    current += static_cast<uint32_t>(taken);
    ++lines;
    // The checksum goes after 20 lines or after the last line. For 1000 bytes: 20 lines of 45 (900
    // bytes), a checksum, then lines of 45, 45 and 10 bytes and a second checksum.
    if (lines < LINES_PER_CHECKSUM && current < count) continue;

    // The sum covers only the group since the last acknowledgement, which matches what the ROM
    // checks.
    const uint32_t s = sum(data + acked, current - acked);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", s, static_cast<int>(s));
    char text[24];
    std::snprintf(text, sizeof text, "%u\r\n", s);
    err = Send(text, std::strlen(text), echo_);
    if (err != aErrNone) break;
    const auto t0 = Clock::now();
    uint8_t reply[1024];
    size_t n = 0;
    GetLine(reply, sizeof reply, &n, CHECKSUM_BUDGET);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() + 1));
    if (n == 4 && std::memcmp(reply, isp::kOk, 4) == 0) {
      acked = current;
      Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
               static_cast<int>(count), 100.0 * acked / count);
    } else if (n == 8 && std::memcmp(reply, isp::kResend, 8) == 0) {
      // With MAX_READ_RETRY 3, two resends are allowed, and a third resend request ends the
      // transfer with aErrTimeout.
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = aErrTimeout;
      } else {
        // Rewinding current makes the loop encode the unconfirmed group again from its first line.
        current = acked;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reinterpret_cast<char*>(reply));
      err = aErrIO;
    }
    // Reset on every checksum outcome, so the next group counts its lines from zero.
    lines = 0;
  }
  return err;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || buffer == nullptr) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "R %u %u\r\n", address, count);
  aErr err = CodeCommand(cmd, "", true);
  if (err != aErrNone) return err;

  uint32_t acked = 0, retries = MAX_READ_RETRY;
  while (acked < count) {
    // The ROM sends whole lines of 45 bytes, so the group's line count is
    // known; a damaged line then cannot shift the checksum line.
    const uint32_t remaining = count - acked;
    // At most 20 lines of 45 bytes (900) per group. 1000 bytes are read as a group of 900 (20
    // lines) and a group of 100 (3 lines).
    const uint32_t groupBytes = std::min<uint32_t>(remaining, MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM);
    const uint32_t groupLines = (groupBytes + MAX_BYTES_PER_LINE - 1) / MAX_BYTES_PER_LINE;
    uint32_t current = acked;
    bool damaged = false;
    uint8_t line[128];
    size_t n = 0;
    for (uint32_t l = 0; l < groupLines; ++l) {
      err = GetLine(line, sizeof line, &n, LINE_BUDGET);
      // A line that never comes aborts the read and is not retried.
      if (n == 0) return err != aErrNone ? err : aErrIO;
      // Cuts the line at its CR, so only the encoded text reaches uudecode.
      if (n >= 2 && line[n - 2] == '\r') line[n - 2] = 0;
      // The bytes this line should carry: 45, or what is left of the group.
      const uint32_t want = std::min<uint32_t>(MAX_BYTES_PER_LINE, acked + groupBytes - current);
      const size_t got = uudecode(buffer + current, count - current, reinterpret_cast<char*>(line));
      if (got != want) damaged = true;
      // Advances by at most `want`, so a damaged line cannot push later lines past the group.
      current += static_cast<uint32_t>(std::min<size_t>(got, want));
    }
    err = GetLine(line, sizeof line, &n, LINE_BUDGET);
    if (n == 0) return err != aErrNone ? err : aErrIO;
    uint64_t expected = 0;
    const bool parsed = isp::ParseNumber(reinterpret_cast<char*>(line), n, &expected);
    // Data goes into buffer as it is decoded, so after a resend the group is decoded again from
    // acked over the same place.
    if (!damaged && parsed && current == acked + groupBytes && expected == sum(buffer + acked, groupBytes)) {
      const char ok[] = "OK\r\n";
      err = Send(ok, 4, false);
      if (err != aErrNone) return err;
      // The ROM echoes the acknowledgement only when echo is on; reading an
      // echo that never comes would eat the next data line.
      acked += groupBytes;
      if (echo_) {
        uint8_t e[8];
        // While more data follows, 3 bytes of the echo are read and the fourth is left to the next
        // line read; after the last group all 4 are read.
        Response(e, sizeof e, &n, ok, acked < count ? 3 : 4);
      }
      Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
               static_cast<int>(count), 100.0 * acked / count);
    } else {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
        return aErrTimeout;
      }
      // current starts again from acked on the next pass, so the whole group is read again.
      err = Send(isp::kResend, std::strlen(isp::kResend), echo_);
      if (err != aErrNone) return err;
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::ReadNumberLine(uint64_t* value) {
  uint8_t line[32];
  size_t n = 0;
  const aErr err = GetLine(line, sizeof line, &n, LINE_BUDGET);
  // An empty line gives the read error, or aErrParse when the read itself reported none.
  if (n == 0) return err != aErrNone ? err : aErrParse;
  if (!isp::ParseNumber(reinterpret_cast<char*>(line), n, value)) return aErrParse;
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  // The code reply is checked: words read after an error reply would be
  // taken for a fingerprint.
  aErr err = CodeCommand("N\r\n", "", true);
  if (err != aErrNone) return err;
  uint32_t words[4];
  for (uint32_t& w : words) {
    uint64_t v = 0;
    err = ReadNumberLine(&v);
    if (err != aErrNone) return err;
    // Each value is cut to its low 32 bits.
    w = static_cast<uint32_t>(v);
  }
  // deviceID_ is written only after all four lines are read, so a failure leaves the previous ID
  // in place.
  std::memcpy(deviceID_, words, sizeof words);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
  aErr err = CodeCommand("J\r\n", "", true);
  if (err != aErrNone) return err;
  uint64_t v = 0;
  err = ReadNumberLine(&v);
  if (err != aErrNone) return err;
  // The parsed unsigned value is reinterpreted as signed.
  partNumber = static_cast<int64_t>(v);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(partNumber));
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
  aErr err = CodeCommand("K\r\n", "", true);
  if (err != aErrNone) return err;
  uint64_t a = 0, b = 0;
  // Both lines must parse; major and minor are assigned only after that.
  if ((err = ReadNumberLine(&a)) != aErrNone || (err = ReadNumberLine(&b)) != aErrNone) return err;
  // Each number is cut to its low 8 bits.
  major = static_cast<uint8_t>(a);
  minor = static_cast<uint8_t>(b);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
  return aErrNone;
}
