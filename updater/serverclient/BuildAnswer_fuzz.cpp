// Image answers come from a server: any bytes, in any pieces. The streaming
// decoder must agree with the whole-text reading (line split, then
// base64_decode of the image line) on every input, however the pieces fall.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "serverclient/UpdateServerRequest.h"
#include "serverclient/base64.h"

namespace {

// The whole-text reading: the text ends at a NUL; blank lines vanish; the
// first line must begin with "ok"; the image is the next line.
struct Reference {
  bool ok = false;
  bool valid = false;
  std::string bytes;
};

Reference read_whole(std::string_view text) {
  Reference ref;
  text = text.substr(0, text.find('\0'));
  auto next = [&text]() -> std::string_view {
    const size_t start = text.find_first_not_of('\n');
    if (start == std::string_view::npos) {
      text = {};
      return {};
    }
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view token = text.substr(start, end - start);
    text = text.substr(std::min(end + 1, text.size()));
    return token;
  };
  const std::string_view first = next();
  ref.ok = first.substr(0, 2) == "ok";
  const std::string_view image = next();
  const auto bytes = base64_decode(image);
  ref.valid = bytes.has_value() && !image.empty();
  if (ref.valid) ref.bytes.assign(bytes->begin(), bytes->end());
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  BuildAnswerDecoder decoder;
  for (size_t i = 0; i < body.size(); i += piece) decoder.write(body.data() + i, std::min(piece, body.size() - i));
  const Reference ref = read_whole(body);

  if (decoder.answer_ok() != ref.ok || decoder.image_valid() != ref.valid) abort();
  if (ref.valid && std::string(decoder.image().begin(), decoder.image().end()) != ref.bytes) abort();
  return 0;
}
