/*
 * Implements the update-server requests on top of HTTPRequest::GET, each with a parameter map
 * whose keys std::map sorts. Most requests go through Answer, which requires status 200 and a
 * first non-empty line starting with "ok". Answer then leaves a Tokenizer just past that line, so
 * the caller can read the remaining lines in place. The streaming GetBuild skips Answer and gives
 * GET a BuildAnswerDecoder as the body sink, a state machine that records the first line and
 * decodes the Base64 image line piece by piece. Version helpers split three-part version texts and
 * sort a build list newest first.
 */
#include "serverclient/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "cli/Log.h"
#include "serverclient/HTTPRequest.h"

namespace {

using Params = std::map<std::string, std::string>;

// Walks a text like strtok: every call skips the delimiters in front of the
// next piece, so empty pieces never appear.
class Tokenizer {
 public:
  // Only a view is kept, so the caller must keep the text alive for as long as the Tokenizer is
  // used.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // For example, with the text "ok\n4711" and "\n" as delimiter, the first call returns "ok" with
  // pos_ 3, the second returns "4711" with pos_ 7, and every later call returns nullopt.
  std::optional<std::string_view> next(std::string_view delimiters) {
    const size_t start = text_.find_first_not_of(delimiters, pos_);
    if (start == std::string_view::npos) {
      pos_ = text_.size();
      return std::nullopt;
    }
    size_t end = text_.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text_.size();
    // Steps past the one delimiter that ended the piece; min keeps pos_ at most size(), where the
    // next find_first_not_of yields npos.
    pos_ = std::min(end + 1, text_.size());
    return text_.substr(start, end - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "%08X" of a 32-bit value is exactly eight hex digits, so nine bytes hold it and its NUL; 0xA
// gives "0000000A".
std::string serial_text(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIX32, serial);
  return text;
}

// One request's answer. `tokens` points into `response`, so an Answer stays
// where it was made.
struct Answer {
  Answer() = default;
  // A copy would carry a Tokenizer still viewing the original's body, so copying is forbidden.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Runs the common course of a request: GET, status 200, first line "ok".
  // On success `tokens` stands just after "ok".
  bool fetch(const char* name, const Params& params, const char* url) {
    // nullptr selects kDefaultURL.
    if (url == nullptr) url = UpdateServerRequest::kDefaultURL;
    try {
      // emplace builds the response inside the Answer, so the view that tokens later takes stays
      // valid for the Answer's lifetime.
      response.emplace(HTTPRequest::GET(url, params));
    } catch (const std::exception& e) {
      Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
      return false;
    }
    const int status = static_cast<int>(response->get_status());
    if (status != 200) {
      // A failed status on ping is logged under "PING"; every other request logs under its own
      // name.
      if (std::strcmp(name, "ping") == 0) {
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", status, response->get_response());
      } else {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, status, response->get_response());
      }
      return false;
    }
    // The answer is text: a NUL ends it.
    tokens.emplace(std::string_view(response->get_response()));
    // Only the first two characters of the first non-empty line are compared, so "okay" passes. An
    // empty body or one holding only newlines gives nullopt and fails.
    const auto first = tokens->next("\n");
    if (!first || first->substr(0, 2) != "ok") {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response->get_request());
      return false;
    }
    return true;
  }

  // Declared before tokens, so it is destroyed after the view that points into it.
  std::optional<HTTPResponse> response;
  std::optional<Tokenizer> tokens;
};

// Version key for sorting: the three numbers, or nothing when the text is
// not a version.
std::optional<std::array<int, 3>> version_key(const std::string& version) {
  // std::stoi skips leading whitespace and stops at the first non-digit, so " 1.0.0" gives {1, 0,
  // 0}. An empty piece, as in "2..0", throws, and the text is then logged and treated as not a
  // version.
  const auto parts = UpdateServerRequest::SplitQuorvantaVersion(version);
  if (parts.size() != 3) return std::nullopt;
  std::array<int, 3> key{};
  try {
    for (size_t i = 0; i < 3; ++i) key[i] = std::stoi(parts[i]);
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool UpdateServerRequest::ping(const char* url) {
  Answer answer;
  return answer.fetch("ping", {{"op", "hi"}, {"rv", "2"}}, url);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware_id,
                                     const char* url) {
  Answer answer;
  if (!answer.fetch("QueryBuild", {{"op", "qu"}, {"sn", serial_text(serial)}}, url)) return false;
  auto& tokens = answer.tokens;
  // The second line is split on "\n" only, so a trailing CR stays in build. The third is split on
  // "\r\n", so firmware_id loses its CR. Each output is left unchanged when its line is missing.
  if (const auto token = tokens->next("\n")) build.assign(*token);
  if (const auto token = tokens->next("\r\n")) firmware_id.assign(*token);
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmware_id, const char* build, std::string& image,
                                   const char* url, bool no_cal) {
  const Params params{{"bld", build == nullptr ? "" : build},
                      {"fw", firmware_id == nullptr ? "" : firmware_id},
                      {"no_cal", no_cal ? "true" : "false"},
                      {"op", "bird"},
                      {"sn", serial_text(serial)}};
  Answer answer;
  if (!answer.fetch("GetBuild", params, url)) return false;
  image.clear();
  // The image is the next non-empty line; when there is none, image stays empty and the call still
  // succeeds.
  const auto token = answer.tokens->next("\n");
  if (token) {
    // The image is most of the body: cut it out in place instead of copying.
    std::string& body = answer.response->body();
    // For example, with the body "ok\nTWFu\n", start is 3 and length is 4: resize(7) leaves
    // "ok\nTWFu" and erase(0, 3) leaves "TWFu".
    const size_t start = static_cast<size_t>(token->data() - body.data());
    const size_t length = token->size();
    // The Tokenizer views the body that resize and erase are about to change, so it is dropped
    // first.
    answer.tokens.reset();
    body.resize(start + length);
    body.erase(0, start);
    image = std::move(body);
  }
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmware_id, const char* build,
                                   BuildAnswerDecoder& answer, const char* url, bool no_cal) {
  const Params params{{"bld", build == nullptr ? "" : build},
                      {"fw", firmware_id == nullptr ? "" : firmware_id},
                      {"no_cal", no_cal ? "true" : "false"},
                      {"op", "bird"},
                      {"sn", serial_text(serial)}};
  if (url == nullptr) url = kDefaultURL;
  std::optional<HTTPResponse> response;
  try {
    // The decoder receives the body as GET reads it, so the image is decoded during the transfer.
    response.emplace(HTTPRequest::GET(url, params, &answer));
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
    return false;
  }
  if (response->get_status() != 200) {
    Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", "GetBuild", static_cast<int>(response->get_status()),
             response->get_response());
    return false;
  }
  // Success needs only status 200 and an "ok" first line; whether the image decoded is left to the
  // caller through image_valid().
  if (!answer.answer_ok()) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", "GetBuild", response->get_request());
    return false;
  }
  return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList& builds, const char* url) {
  // Cleared before the request is sent, so every failure leaves the map empty.
  builds.clear();
  Answer answer;
  if (!answer.fetch("GetBuildList", {{"op", "builds"}, {"sn", serial_text(serial)}}, url)) return false;
  auto& tokens = answer.tokens;
  while (const auto token = tokens->next("\n")) {
    // Lines of fewer than three characters, such as "xy", are skipped.
    if (token->size() < 3) continue;
    const std::string entry(*token);
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", entry.c_str());
    Tokenizer fields(entry);
    // A CR before a field or at the line's end is treated like ";", so "\r100;\r2.1.0" gives the
    // key "100" and the value "2.1.0".
    const auto first = fields.next(";\r\n");
    if (!first) continue;
    const auto second = fields.next(";\r\n");
    const std::string key(*first);
    const std::string value = second ? std::string(*second) : std::string();
    // emplace does not replace an existing key, so a repeated build keeps the version from its
    // first line.
    builds.emplace(key, value);
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", key.c_str(), value.c_str());
  }
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t* serial, uint32_t* recovery_build,
                                          const char* url) {
  char fp[64];
  // Four eight-digit words joined by the already escaped "%20" come to 32 + 9 = 41 characters,
  // which fits in 64. The escape is written here because BuildURL encodes nothing.
  std::snprintf(fp, sizeof fp, "%08" PRIX32 "%%20%08" PRIX32 "%%20%08" PRIX32 "%%20%08" PRIX32, fingerprint[0],
                fingerprint[1], fingerprint[2], fingerprint[3]);
  Answer answer;
  if (!answer.fetch("GetRecoveryInfo", {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, url)) return false;
  auto& tokens = answer.tokens;
  const char* body = answer.response->get_response();
  // The first line is taken again from the raw body, skipping leading newlines, and is used only
  // for the log line.
  const std::string first(body + std::strspn(body, "\n"), std::strcspn(body + std::strspn(body, "\n"), "\n"));
  const auto second = tokens->next("\n");
  const auto third = tokens->next("\n");
  const std::string serial_token = second ? std::string(*second) : std::string();
  const std::string build_token = third ? std::string(*third) : std::string();
  // The serial is read as hex. On a 64-bit unsigned long, "1FFFFFFFF" parses whole and the cast
  // keeps the low 32 bits, FFFFFFFF. The build uses base 0, so "0x20" gives 32, "010" gives 8 and
  // "40" gives 40. A trailing CR stops the parse.
  if (second && serial != nullptr) *serial = static_cast<uint32_t>(std::strtoul(serial_token.c_str(), nullptr, 16));
  if (third && recovery_build != nullptr) {
    *recovery_build = static_cast<uint32_t>(std::strtoul(build_token.c_str(), nullptr, 0));
  }
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), serial_token.c_str(),
           build_token.c_str());
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
  Answer answer;
  if (!answer.fetch("GetDeviceJWT", {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serial_text(serial)}}, url)) {
    return false;
  }
  const auto line = answer.tokens->next("\n");
  // A line of two characters or fewer cannot hold three pieces of two, so it is refused at once.
  if (!line || line->size() <= 2) return false;
  const std::string entry(*line);
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", entry.c_str());
  Tokenizer pieces(entry);
  // Runs of dots are skipped, so "..hh..pp.ss" gives hh, pp and ss. The signature is cut only at
  // CR or LF, so "hh.pp.s.s" keeps "s.s".
  const auto header = pieces.next(".");
  const auto payload = pieces.next(".");
  const auto signature = pieces.next("\r\n");
  for (const auto& piece : {header, payload, signature}) {
    if (!piece || piece->size() < 2) return false;
  }
  // token is written only after all three pieces pass, and single dots rejoin them.
  token.assign(*header).append(".").append(*payload).append(".").append(*signature);
  return true;
}

void BuildAnswerDecoder::expect(size_t length) {
  // Roughly the image: the text less its first line, three bytes per four.
  base64_.out().reserve(length / 4 * 3 + 3);
}

// The state lives in the members, so a piece may end anywhere, even inside a line, and the next
// call continues from there. Problems are recorded in the state and the decoder, and this function
// returns true.
bool BuildAnswerDecoder::write(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && state_ != State::kDone) {
    const char c = data[i];
    if (c == '\0') {
      // A NUL anywhere ends the text, and every later byte and call is ignored.
      state_ = State::kDone;
      break;
    }
    switch (state_) {
      case State::kLead:
      case State::kGap:
        if (c == '\n') {
          ++i;
        } else {
          // The character is not consumed, so the next loop pass handles it in the new state.
          state_ = state_ == State::kLead ? State::kFirst : State::kImage;
        }
        break;
      case State::kFirst:
        if (c == '\n') {
          state_ = State::kGap;
        } else if (first_length_++ < 2) {
          first_[first_length_ - 1] = c;
        }
        ++i;
        break;
      case State::kImage: {
        // The rest of the image line in this piece is passed to the decoder in one feed, ending at
        // the piece's first newline or at an earlier NUL. A CR before the newline is fed too and
        // makes the image invalid.
        const void* stop = std::memchr(data + i, '\n', length - i);
        size_t end = stop == nullptr ? length : static_cast<size_t>(static_cast<const char*>(stop) - data);
        const void* nul = std::memchr(data + i, '\0', end - i);
        if (nul != nullptr) end = static_cast<size_t>(static_cast<const char*>(nul) - data);
        text_length_ += end - i;
        base64_.feed(data + i, end - i);
        i = end;
        // The line ended inside this piece; otherwise the state stays kImage and the next piece
        // continues the line.
        if (i < length) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return true;
}

UpdateServerRequest::SortedBuildList UpdateServerRequest::SortBuildsByVersion(const BuildList& builds) {
  struct Entry {
    std::optional<std::array<int, 3>> key;
    // This points into the map, so no strings are copied before the sort.
    const std::pair<const std::string, std::string>* pair;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  for (const auto& pair : builds) entries.push_back({version_key(pair.second), &pair});
  // Newest first; versions that are not versions after all others. Stable,
  // so ties stay in build order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Two keys compare as arrays, largest first, so 2.10.0 comes before 2.9.3. An entry with a key
    // comes before one without, and two entries without keys are equivalent. The order therefore
    // stays strict weak, and stable_sort keeps map order among ties.
    if (a.key && b.key) return *a.key > *b.key;
    return a.key.has_value() && !b.key.has_value();
  });
  SortedBuildList sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.emplace_back(entry.pair->first, entry.pair->second);
  return sorted;
}

std::vector<std::string> UpdateServerRequest::SplitQuorvantaVersion(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = version.find('.', start);
    // The last piece is always pushed, so n dots give n + 1 pieces. ".." gives three empty pieces,
    // and "" gives one piece, which is then cleared.
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}
