#include "testing/trial_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64_encode(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

void add_device(const fs::path& data, const TrialDevice& device) {
  char name[9];
  std::snprintf(name, sizeof name, "%08X", device.serial);
  const fs::path dir = data / name;
  fs::create_directories(dir);
  write_file(dir / "firmware", device.firmware_id + "\n");
  std::string builds;
  for (const auto& [build, version] : device.builds) builds += build + ";" + version + "\n";
  write_file(dir / "builds", builds);
  for (const auto& [build, bytes] : device.images) write_file(dir / (build + ".bird"), bytes);
  if (!device.jwt.empty()) write_file(dir / "jwt", device.jwt + "\n");
}

TrialServer::TrialServer(const fs::path& data, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {std::string(QV_BIN_DIR) + "/updateserver", "--data", data.string(), "--log",
                                   (log_dir_.path() / "requests.log").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  server_ = std::make_unique<qvtest::Program>(args);
  // The first line names the port; nothing else is written to stdout.
  if (server_->first_line().rfind("listening on 127.0.0.1:", 0) != 0) {
    throw std::runtime_error("trial server did not start: [" + server_->first_line() + "]");
  }
  port_ = server_->port();
}

TrialServer::~TrialServer() = default;

std::string TrialServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

std::vector<std::string> TrialServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_dir_.path() / "requests.log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

HttpResult http_get(int port, const std::string& target, int timeout_ms) {
  HttpResult result;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return result;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return result;
  }
  std::string raw;
  char buffer[65536];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      raw.append(buffer, static_cast<size_t>(got));
    } else {
      result.timed_out = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return result;
  const std::string head = raw.substr(0, end);
  result.body = raw.substr(end + 4);
  if (head.rfind("HTTP/1.", 0) == 0) result.status = std::atoi(head.c_str() + 9);
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) result.content_length = std::atol(line.c_str() + 15);
  }
  return result;
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}
