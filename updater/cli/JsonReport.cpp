/*
 * Builds the "--json" result document in memory, one top-level member per command, and serialises
 * it only when text() or write() is called. Each recording method assembles its member from the
 * same plain rows the text tables use and replaces any earlier member of that name; values the
 * tables show as "-" become null.
 */
#include "cli/JsonReport.h"

#include <cinttypes>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/aDefs.h"

using nlohmann::json;

namespace {

// Nine bytes: eight upper-case hex digits and the terminator, e.g. 0x40F5849A gives "40F5849A".
std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIX32, value);
  return text;
}

json build_or_null(uint32_t build) { return build == 0 ? json(nullptr) : json(build); }

}  // namespace

JsonReport::JsonReport() : doc(std::make_unique<json>(json::object())) {}

JsonReport::~JsonReport() = default;

void JsonReport::fingerprint(const std::string& port, const uint32_t (*words)[4]) {
  // "words" stays null when no words are passed; otherwise it becomes four hex strings in word
  // order.
  json entry = {{"port", port}, {"words", nullptr}};
  if (words != nullptr) {
    entry["words"] = json::array();
    for (uint32_t w : *words) entry["words"].push_back(hex8(w));
  }
  (*doc)["fingerprint"] = std::move(entry);
}

void JsonReport::devices(const char* transport, uint32_t router, const std::vector<DeviceRow>& rows) {
  json entry = {{"transport", transport}, {"devices", json::array()}};
  // Without a router the key is left out rather than set to null.
  if (router != 0) entry["router"] = hex8(router);
  for (const DeviceRow& r : rows) {
    // std::to_string prints the uint8_t major and minor as numbers, so 1, 4 and 0 give "1.4.0".
    json device = {{"serial", hex8(r.serial)},
                   {"module", r.module},
                   {"router", r.router},
                   {"model", aDefs_GetModelName(r.model)},
                   {"version", std::to_string(r.major) + "." + std::to_string(r.minor) + "." + std::to_string(r.patch)},
                   {"build", r.build},
                   {"error", r.error}};
    if (r.tcpip) {
      uint8_t ip[4];
      std::memcpy(ip, &r.ip, sizeof ip);
      // As in the table, bytes taken in memory order give the dotted form of an address stored in
      // network byte order.
      device["ip"] = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                     std::to_string(ip[3]);
    }
    entry["devices"].push_back(std::move(device));
  }
  (*doc)["discovered"] = std::move(entry);
}

void JsonReport::builds(const char* member, uint32_t serial,
                        const std::vector<std::pair<std::string, std::string>>& rows,
                        const std::map<std::string, std::string>* checks) {
  json entry = {{"serial", hex8(serial)}, {"builds", json::array()}};
  for (const auto& [build, version] : rows) {
    json row = {{"build", build}, {"version", version}};
    // With no checks map the rows carry no "sha256" key at all; with one, a build missing from it
    // gets null.
    if (checks != nullptr) {
      const auto check = checks->find(build);
      row["sha256"] = check == checks->end() ? json(nullptr) : json(check->second);
    }
    entry["builds"].push_back(std::move(row));
  }
  (*doc)[member] = std::move(entry);
}

void JsonReport::modules(const std::vector<SummaryRow>& rows) {
  json list = json::array();
  for (const SummaryRow& r : rows) {
    list.push_back({{"serial", hex8(r.serial)},
                    {"model", r.model.empty() ? json(nullptr) : json(r.model)},
                    {"old_build", build_or_null(r.old_build)},
                    {"new_build", build_or_null(r.new_build)},
                    {"result", r.ok ? "ok" : "failed"},
                    {"seconds", r.seconds}});
  }
  (*doc)["modules"] = std::move(list);
}

void JsonReport::jwt(uint32_t serial, const std::string& token) {
  (*doc)["jwt"] = {{"serial", hex8(serial)}, {"token", token}};
}

// Texts from files and modules need not be UTF-8: bad bytes become U+FFFD
// rather than ending the run.
std::string JsonReport::text() const { return doc->dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

bool JsonReport::write(FILE* out) const {
  const std::string t = text();
  // True only when every byte was written and the flush succeeded; a short write skips the flush.
  return std::fwrite(t.data(), 1, t.size(), out) == t.size() && std::fflush(out) == 0;
}
