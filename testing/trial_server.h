// Black-box test support: a temporary directory, the trial update server
// (QV_BIN_DIR/updateserver) run as a child process on 127.0.0.1, its data
// directory, and a minimal HTTP GET for talking to it directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

using qvtest::TempDir;

void write_file(const std::filesystem::path& file, const std::string& bytes);
std::string read_file(const std::filesystem::path& file);
std::string base64_encode(const std::string& bytes);

// One device in the server's data directory.
struct TrialDevice {
  uint32_t serial = 0;
  std::string firmware_id = "qvfw";
  std::vector<std::pair<std::string, std::string>> builds;  // build, version; file order
  std::map<std::string, std::string> images;                // build -> BIRD file bytes
  std::string jwt;                                          // "" for none
};
void add_device(const std::filesystem::path& data, const TrialDevice& device);

// The trial server, started on a free port with `--data data` plus `extra`
// arguments; stopped with SIGTERM (SIGKILL after 5 s) by its process id.
class TrialServer {
 public:
  TrialServer(const std::filesystem::path& data, const std::vector<std::string>& extra = {});
  ~TrialServer();
  TrialServer(const TrialServer&) = delete;
  TrialServer& operator=(const TrialServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return server_->pid(); }
  std::string url() const;  // http://127.0.0.1:PORT/cgi/u
  // The request lines logged so far.
  std::vector<std::string> requests() const;

 private:
  TempDir log_dir_;
  std::unique_ptr<qvtest::Program> server_;
  int port_ = -1;
};

struct HttpResult {
  int status = 0;            // 0 when no status line arrived
  long content_length = -1;  // as announced, -1 when absent
  std::string body;          // what arrived before the connection ended
  bool timed_out = false;    // nothing arrived for `timeout_ms`
};
HttpResult http_get(int port, const std::string& target, int timeout_ms = 5000);

// A 127.0.0.1 port on which nothing listens.
int unused_port();
