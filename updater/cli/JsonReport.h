// The "--json" document: the results of one run as a single JSON object on
// standard output, one member per command that ran.
//
//   "fingerprint"   -N: {"port", "words": [4 x "%08X"] or null}
//   "discovered"    -D: {"transport", "router" (with -r), "devices": [...]}
//   "builds"        -B: {"serial", "builds": [{"build", "version"}]}
//   "local_builds"  -L: {"serial", "builds": [{"build", "version", "sha256"}]}
//   "modules"       -G / -U: [{"serial", "model", "old_build", "new_build",
//                   "result", "seconds"}]
//   "jwt"           -J: {"serial", "token" ("" when none came)}
//
// Serial numbers are eight upper-case hexadecimal digits as in the tables;
// a value the table shows as "-" is null. The document is written whole at
// the end, so a reader never sees a partial one. Main thread only; the
// report owns its data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/Console.h"

class JsonReport {
 public:
  JsonReport();
  ~JsonReport();
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  void fingerprint(const std::string& port, const uint32_t (*words)[4]);
  // `router` 0: a search without a router.
  void devices(const char* transport, uint32_t router, const std::vector<DeviceRow>& rows);
  // `member` is "builds" or "local_builds"; rows in the order the table shows.
  // `checks` (for "local_builds"): the SHA-256 check of each stored build
  // ("verified", "unverified", "damaged", "unreadable"), given as "sha256";
  // a build without one has null there.
  void builds(const char* member, uint32_t serial, const std::vector<std::pair<std::string, std::string>>& rows,
              const std::map<std::string, std::string>* checks = nullptr);
  void modules(const std::vector<SummaryRow>& rows);
  void jwt(uint32_t serial, const std::string& token);

  // The document, indented, with a final line feed.
  std::string text() const;
  // Writes text() to `out`; false when it could not be written whole.
  bool write(FILE* out) const;

 private:
  std::unique_ptr<nlohmann::json> doc;
};
