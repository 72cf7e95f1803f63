// Feeds arbitrary device output to the ISP reply readers: line and response
// assembly, echo reading, uudecoding and return-code texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "recovery/lpc/IspCodec.h"
#include "recovery/lpc/NXPSerial.h"

namespace {

struct Input {
  std::deque<uint8_t> bytes;
  static aErr Get(uint8_t* b, void* r) {
    auto* in = static_cast<Input*>(r);
    if (in->bytes.empty()) return aErrNotReady;
    *b = in->bytes.front();
    in->bytes.pop_front();
    return aErrNone;
  }
  static aErr Put(const uint8_t*, void*) { return aErrNone; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cap = data[0] % 64;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;

  // Pure assemblers into exactly sized buffers.
  std::vector<uint8_t> buf(cap + 1);
  isp::LineAssembler line(cap + 1);
  isp::ResponseAssembler resp(cap);
  std::vector<uint8_t> rbuf(cap == 0 ? 1 : cap);
  for (size_t i = 0; i < n; ++i) {
    if (!line.Complete()) line.Feed(body[i], buf.data());
    if (!resp.Complete()) resp.Feed(body[i], rbuf.data());
  }
  std::vector<uint8_t> decoded(cap);
  isp::UuDecode(cap ? decoded.data() : nullptr, cap, reinterpret_cast<const char*>(body), n);
  std::vector<char> text(body, body + n);
  text.push_back(0);
  isp::ErrorText(text.data());
  uint64_t v;
  isp::ParseNumber(text.data(), n, &v);

  // The client's echo and line readers over a stream that yields the input.
  // Neither may wait: a read from an empty stream, or a line feed the line
  // reader drops, costs it a millisecond, which would slow every run a
  // thousandfold. So the echo read ends at an added CR, the line read starts
  // past any line feeds and ends at an added CR LF (or at its buffer's
  // size). (Response stores through ResponseAssembler, fuzzed above.)
  Input in;
  in.bytes.assign(body, body + n);
  in.bytes.push_back('\r');
  NXPSerialClass client;
  client.Attach(aStream_Create(Input::Get, Input::Put, nullptr, nullptr, &in), 230400);
  size_t count = 0, matched = 0;
  client.GetEcho("P 0 29\r", 7, &matched);
  while (!in.bytes.empty() && in.bytes.front() == '\n') in.bytes.pop_front();
  in.bytes.push_back('\r');
  in.bytes.push_back('\n');
  std::vector<uint8_t> small(cap + 1);
  client.GetLine(small.data(), small.size(), &count, 1);
  if (count > cap) abort();
  return 0;
}
