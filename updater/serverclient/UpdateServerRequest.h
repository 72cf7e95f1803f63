// Client of the maker's update server.
//
// Six requests, each one HTTP GET (HTTPRequest) whose answer is short text
// with "ok" on its first line when the request succeeded:
//
//   ping             op=hi rv=2                          liveness
//   QueryBuild       op=qu sn                            newest build, firmware id
//   GetBuild         bld fw no_cal op=bird sn            one image as Base64 text
//   GetBuildList     op=builds sn                        "build;version" per line
//   GetRecoveryInfo  brief=true fp op=fix                serial, recovery build
//   GetDeviceJWT     json=false op=ent_jwt sn            header.payload.signature
//
// Every request returns true on success and reports failure only by false and
// by its Log lines (package DEBUG_ServerComm); the user-facing message is the
// caller's. Outputs keep their old content on failure, except that
// GetBuildList clears its map before sending and GetBuild clears its text once
// the answer is accepted. Nothing is retried. `url` is the server's base URL;
// nullptr selects the maker's server.
//
// Serial numbers travel as "%08X"; a fingerprint as its four words in "%08X"
// joined by "%20".
//
// Thread safety: no state; every operation may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "serverclient/HTTPRequest.h"
#include "serverclient/base64.h"

// Reads a build answer as it arrives: the first line (which must begin with
// "ok"), then the image's Base64 text on the next non-empty line, decoded on
// the fly; everything after that line is ignored, and a NUL ends the text.
// The text is held to the rules of Base64Decoder: a character outside the
// alphabet, misplaced "=", or a length that is not a multiple of 4 makes the
// image invalid. Memory: the decoded bytes only, never the text.
class BuildAnswerDecoder : public BodySink {
 public:
  void expect(size_t length) override;
  bool write(const char* data, size_t length) override;

  // The first line began with "ok".
  bool answer_ok() const { return first_length_ >= 2 && first_[0] == 'o' && first_[1] == 'k'; }
  // Characters of the image line; 0 when there was none.
  size_t text_length() const { return text_length_; }
  // The image line was complete Base64 text.
  bool image_valid() const { return text_length_ > 0 && base64_.complete(); }
  // The decoded bytes (meaningful when image_valid()).
  std::vector<unsigned char>& image() { return base64_.out(); }

 private:
  enum class State { kLead, kFirst, kGap, kImage, kDone };

  State state_ = State::kLead;
  char first_[2] = {0, 0};
  size_t first_length_ = 0;
  size_t text_length_ = 0;
  Base64Decoder base64_;
};

class UpdateServerRequest {
 public:
  using BuildList = std::map<std::string, std::string>;
  using SortedBuildList = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kDefaultURL = "http://update.lumivard.example/cgi/u";

  static bool ping(const char* url);
  // `build` gets the second answer line as it stands, `firmware_id` the third
  // up to a carriage return; each only when its line exists.
  static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware_id, const char* url);
  // `image` gets the Base64 text of the second answer line; an answer without
  // one still succeeds with an empty text.
  static bool GetBuild(uint32_t serial, const char* firmware_id, const char* build, std::string& image,
                       const char* url, bool no_cal);
  // The same request with the answer decoded as it arrives (BuildAnswerDecoder)
  // instead of gathered as text; true when the answer was accepted whole.
  static bool GetBuild(uint32_t serial, const char* firmware_id, const char* build, BuildAnswerDecoder& answer,
                       const char* url, bool no_cal);
  // Lines shorter than 3 characters are skipped; a repeated build keeps its
  // first version.
  static bool GetBuildList(uint32_t serial, BuildList& builds, const char* url);
  static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t* serial, uint32_t* recovery_build,
                              const char* url);
  // Fails, leaving `token` as it was, unless all three pieces have at least
  // two characters.
  static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

  // Every pair, newest version first. Versions are compared numerically, part
  // by part; entries whose version is not three numbers come after all
  // others, in build order. Equal versions keep build order.
  static SortedBuildList SortBuildsByVersion(const BuildList& builds);
  // The three "."-separated pieces of a version text (empty pieces
  // included), or an empty vector when there are not exactly three.
  static std::vector<std::string> SplitQuorvantaVersion(std::string version);
};
