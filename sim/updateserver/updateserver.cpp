// Trial update server: answers the six requests of the update client on
// 127.0.0.1 from a data directory, with switches that make it misbehave on
// purpose. See README.md for the layout and the options.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How one kind of request is made to misbehave.
struct Fault {
  // When set, replaces the answer's status code; it is applied after a chosen body, so it wins
  // over that body's 200.
  std::optional<int> status;
  // When set, the answer is not computed from the data directory at all; this text is sent
  // instead.
  std::optional<std::string> body;
  // Waited before the answer is altered; the wait ends early at shutdown.
  int delay_ms = 0;
  std::optional<size_t> stall_after;  // bytes of the body sent before going silent
  std::optional<size_t> close_after;  // bytes of the body sent before hanging up
  std::optional<size_t> trickle_rate;  // bytes per second the body is sent at
  std::optional<std::string> endless;  // sent again and again after the body
};

// Command-line settings, read once by parse and then shared read-only by every request handler.
struct Options {
  fs::path data;
  int port = 0;
  std::string path = "/cgi/u";
  std::string log;
  // An op's own entry is looked up first, and "*" only when the op has none (see fault_for), so
  // the two never combine.
  std::map<std::string, Fault> faults;  // by op, "*" for every op
};

// Released at shutdown so that stalled answers end.
std::mutex shutdown_mutex;
// Woken once by the stopper thread; delays, stalls, trickles and endless bodies all check
// shutting_down under shutdown_mutex.
std::condition_variable shutdown_signal;
bool shutting_down = false;

std::mutex log_mutex;
FILE* log_file = stdout;

// Handlers run on several server threads, so the mutex keeps lines whole, and the flush makes each
// line visible in the log at once.
void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(log_file, "%s\n", line.c_str());
  std::fflush(log_file);
}

// "\n", "\r", "\t", "\\" and "\xHH" in a --body value.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size()) {
      // The two characters are read as one hexadecimal byte, and the index skips past them.
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      // Any other escaped character stands for itself, so "\\q" gives "q" and "\\\\" gives one
      // backslash.
      out += c;
    }
  }
  return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the Base64 text of `length` bytes to `out`.
void append_base64(const unsigned char* data, size_t length, std::string& out) {
  size_t i = 0;
  // Each full group of three bytes becomes four characters, taking 6 bits at a time from a 24-bit
  // value.
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with zero bits: "ab" gives v = 0x616200 and the text
  // "YWI=", and a single byte ends in "==".
  if (i < length) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < length) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += (i + 1 < length) ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64(const unsigned char* data, size_t length) {
  std::string out;
  // Reserves the exact output length, which is four characters per started group of three bytes.
  out.reserve((length + 2) / 3 * 4);
  append_base64(data, length, out);
  return out;
}

bool is_hex(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool is_decimal(const std::string& text) {
  // Capping the length at eleven digits keeps every accepted value within range for the
  // std::stoull calls in answer.
  return !text.empty() && text.size() < 12 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns nothing only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Cuts at the first CR or LF, so CRLF files compare like LF files; text without a line break is
// returned whole.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// "build;version" lines of a device's build list, in file order.
std::vector<std::pair<std::string, std::string>> builds_of(const fs::path& device) {
  std::vector<std::pair<std::string, std::string>> builds;
  // A missing file leaves the stream failed and gives an empty list, which the "qu" answer reports
  // as "no builds".
  std::ifstream in(device / "builds");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t semi = line.find(';');
    // Lines without a ';' or with a non-decimal build are skipped silently.
    if (semi == std::string::npos || !is_decimal(line.substr(0, semi))) continue;
    builds.emplace_back(line.substr(0, semi), line.substr(semi + 1));
  }
  return builds;
}

// The device directory for a request's "sn", or nothing for a serial number
// that is not eight hexadecimal digits or has no directory.
std::optional<fs::path> device_of(const Options& options, const httplib::Request& request) {
  const std::string sn = request.get_param_value("sn");
  if (!is_hex(sn, 8)) return std::nullopt;
  // The serial number is upper-cased, so "0a1b2c3d" and "0A1B2C3D" find the same directory.
  const fs::path device = options.data / upper(sn);
  if (!fs::is_directory(device)) return std::nullopt;
  return device;
}

// A body that streams a file as "ok\n", its Base64 text and "\n", a few
// kilobytes at a time, so that large images cost no memory.
struct ImageStream {
  static constexpr size_t kPiece = 48 * 1024;  // a multiple of 3: no padding inside
  std::ifstream in;
  size_t file_size = 0;
  size_t total = 0;
  // One read buffer, reused for every piece.
  std::vector<unsigned char> raw = std::vector<unsigned char>(kPiece);
  // Text ready to be written; it starts with the status line, so the first call of the provider
  // writes only "ok\n".
  std::string pending = "ok\n";
  bool file_done = false;
};

void stream_image(httplib::Response& response, const fs::path& file) {
  auto stream = std::make_shared<ImageStream>();
  stream->in.open(file, std::ios::binary);
  stream->file_size = fs::file_size(file);
  // The announced length is 3 for "ok\n", plus the Base64 length, plus 1 for the final newline: a
  // 10-byte file gives 3 + 16 + 1 = 20.
  stream->total = 3 + (stream->file_size + 2) / 3 * 4 + 1;
  // The provider ignores the offset and keeps its own position: each call writes everything
  // pending, then reads one more piece on the next call.
  response.set_content_provider(stream->total, "text/plain", [stream](size_t, size_t, httplib::DataSink& sink) {
    if (stream->pending.empty() && !stream->file_done) {
      stream->in.read(reinterpret_cast<char*>(stream->raw.data()), static_cast<std::streamsize>(stream->raw.size()));
      const size_t got = static_cast<size_t>(stream->in.gcount());
      append_base64(stream->raw.data(), got, stream->pending);
      // A short read marks the end of the file; a file whose size is a multiple of kPiece ends
      // with a read of zero bytes that adds only the "\n".
      if (got < stream->raw.size()) {
        stream->file_done = true;
        stream->pending += '\n';
      }
    }
    // Returning false once the file and the newline have been sent ends the body.
    if (stream->pending.empty()) return false;
    const bool ok = sink.write(stream->pending.data(), stream->pending.size());
    stream->pending.clear();
    return ok;
  });
}

// The answer to one request as the data directory gives it. Images are
// streamed unless `whole` asks for the body in memory.
void answer(const Options& options, const httplib::Request& request, httplib::Response& response, bool whole) {
  const std::string op = request.get_param_value("op");
  response.status = 200;
  // Every answer starts as status 200 with plain text; errors are reported in the body as
  // "error\n" followed by a reason.
  auto text = [&](const std::string& body) { response.set_content(body, "text/plain"); };

  if (op == "hi") return text("ok\n");

  if (op == "fix") {
    // "W0 W1 W2 W3" after decoding of the "%20" separators.
    std::istringstream words(request.get_param_value("fp"));
    std::vector<uint32_t> fp;
    std::string word;
    while (words >> word) {
      // Any word that is not exactly eight hexadecimal digits rejects the whole fingerprint before
      // the file is read.
      if (!is_hex(word, 8)) return text("error\nbad fingerprint\n");
      fp.push_back(static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 16)));
    }
    if (fp.size() != 4) return text("error\nbad fingerprint\n");
    std::ifstream in(options.data / "fingerprints");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string w[4], serial, build;
      // Lines of "fingerprints" need at least six whitespace-separated fields: four words, a
      // serial number and a build; other lines are skipped.
      if (!(fields >> w[0] >> w[1] >> w[2] >> w[3] >> serial >> build)) continue;
      bool match = true;
      // Words are compared as numbers, so case and leading zeros in the file do not matter.
      for (int i = 0; i < 4; ++i) match = match && std::strtoul(w[i].c_str(), nullptr, 16) == fp[static_cast<size_t>(i)];
      // The first matching line wins.
      if (match) return text("ok\n" + upper(serial) + "\n" + build + "\n");
    }
    return text("error\nunknown fingerprint\n");
  }

  // Looked up for every op after "hi" and "fix"; "ent_jwt" reports a missing device as "no token",
  // not "unknown device".
  const auto device = device_of(options, request);
  if (op == "qu") {
    if (!device) return text("error\nunknown device\n");
    const auto builds = builds_of(*device);
    const auto firmware = read_text(*device / "firmware");
    if (builds.empty() || !firmware) return text("error\nno builds\n");
    // The newest build is chosen by numeric value, not by file order; when builds are equal, the
    // first one in the file is kept.
    const auto newest = std::max_element(builds.begin(), builds.end(), [](const auto& a, const auto& b) {
      return std::stoull(a.first) < std::stoull(b.first);
    });
    return text("ok\n" + newest->first + "\n" + first_line(*firmware) + "\n");
  }
  if (op == "builds") {
    if (!device) return text("error\nunknown device\n");
    std::string body = "ok\n";
    for (const auto& [build, version] : builds_of(*device)) body += build + ";" + version + "\n";
    return text(body);
  }
  if (op == "bird") {
    if (!device) return text("error\nunknown device\n");
    const std::string build = request.get_param_value("bld");
    const auto firmware = read_text(*device / "firmware");
    // The request's "fw" must equal the first line of the device's firmware file, or the build
    // counts as unknown.
    if (!is_decimal(build) || !firmware || first_line(*firmware) != request.get_param_value("fw")) {
      return text("error\nunknown build\n");
    }
    const fs::path file = *device / (build + ".bird");
    if (!fs::is_regular_file(file)) return text("error\nunknown build\n");
    // Streamed answers skip the in-memory read below; whole answers hold the file and its Base64
    // text in memory at once.
    if (!whole) return stream_image(response, file);
    const auto bytes = read_text(file);
    if (!bytes) return text("error\nunreadable build\n");
    return text("ok\n" + base64(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()) + "\n");
  }
  if (op == "ent_jwt") {
    const auto token = device ? read_text(*device / "jwt") : std::nullopt;
    if (!token) return text("error\nno token\n");
    return text("ok\n" + first_line(*token) + "\n");
  }
  // Any other op, including a missing one, gets a 404.
  response.status = 404;
  text("unknown request\n");
}

// Returns a pointer into options.faults, which stays valid because the options are not changed
// after parse.
const Fault* fault_for(const Options& options, const std::string& op) {
  auto found = options.faults.find(op);
  if (found == options.faults.end()) found = options.faults.find("*");
  return found == options.faults.end() ? nullptr : &found->second;
}

// Sends the first `bytes` of `body` and then goes silent (until shutdown) or
// hangs up, having announced the whole length.
void cut_body(httplib::Response& response, std::string body, size_t bytes, bool stall) {
  const size_t total = body.size();
  // At least one byte is always withheld: with a 3-byte body and a limit of 10, only 2 bytes are
  // sent before the cut.
  bytes = std::min(bytes, total == 0 ? 0 : total - 1);
  // Shared so the copied provider remembers that the first part has already been sent.
  auto sent = std::make_shared<bool>(false);
  response.set_content_provider(total, "text/plain",
                                [body = std::move(body), bytes, stall, sent](size_t, size_t, httplib::DataSink& sink) {
                                  // With a limit of zero, the first call goes straight to the
                                  // stall or the hang-up.
                                  if (!*sent && bytes > 0) {
                                    *sent = true;
                                    return sink.write(body.data(), bytes);
                                  }
                                  if (stall) {
                                    std::unique_lock<std::mutex> lock(shutdown_mutex);
                                    // A stall holds this server thread until shutdown; returning
                                    // false then ends the connection short of its announced
                                    // length.
                                    shutdown_signal.wait(lock, [] { return shutting_down; });
                                  }
                                  return false;
                                });
}

// Waits `ms` milliseconds; false when the server shuts down meanwhile.
bool pause_unless_shutdown(long ms) {
  std::unique_lock<std::mutex> lock(shutdown_mutex);
  // wait_for with a predicate returns true when shutting_down became set, so the result is
  // negated.
  return !shutdown_signal.wait_for(lock, std::chrono::milliseconds(ms), [] { return shutting_down; });
}

// Sends `body` (its whole length announced) one byte at a time, `rate`
// bytes a second, until it is sent, the client hangs up or the server stops.
void trickle_body(httplib::Response& response, std::string body, size_t rate) {
  const size_t total = body.size();
  // Integer division: a rate of 4 gives 250 ms per byte, and a rate of 0 is treated as 1 byte a
  // second.
  const long pause_ms = 1000 / static_cast<long>(std::max<size_t>(rate, 1));
  response.set_content_provider(total, "text/plain",
                                [body = std::move(body), pause_ms](size_t offset, size_t, httplib::DataSink& sink) {
                                  // The first byte goes out at once; each later byte waits first.
                                  if (offset > 0 && !pause_unless_shutdown(pause_ms)) return false;
                                  return sink.write(body.data() + offset, 1);
                                });
}

// Sends `body`, then `piece` over and over (no length announced) until the
// client hangs up or the server stops.
void endless_body(httplib::Response& response, std::string body, std::string piece) {
  // An empty piece would make the loop below never end, so it is replaced by "x".
  if (piece.empty()) piece.push_back('x');
  std::string block;
  while (block.size() < 65536) block += piece;
  auto next = [body = std::move(body), block = std::move(block), started = false](size_t,
                                                                                   httplib::DataSink& sink) mutable {
    {
      std::lock_guard<std::mutex> lock(shutdown_mutex);
      // Checked on each call, so shutdown ends the otherwise endless body.
      if (shutting_down) return false;
    }
    if (!started) {
      started = true;
      if (!body.empty()) return sink.write(body.data(), body.size());
    }
    return sink.write(block.data(), block.size());
  };
  response.set_chunked_content_provider("text/plain", std::move(next));
}

void apply_fault(const Fault& fault, httplib::Response& response) {
  // The delay happens first, before any body is sent.
  if (fault.delay_ms > 0) {
    std::unique_lock<std::mutex> lock(shutdown_mutex);
    shutdown_signal.wait_for(lock, std::chrono::milliseconds(fault.delay_ms), [] { return shutting_down; });
  }
  if (fault.body) {
    response.status = 200;
    response.set_content(*fault.body, "text/plain");
  }
  if (fault.status) response.status = *fault.status;
  // Only one body fault applies per answer, in the order cut, trickle, endless; each of them takes
  // over the body built so far.
  if (fault.stall_after || fault.close_after) {
    std::string body = std::move(response.body);
    response.body.clear();
    const bool stall = fault.stall_after.has_value();
    cut_body(response, std::move(body), stall ? *fault.stall_after : *fault.close_after, stall);
  } else if (fault.trickle_rate) {
    std::string body = std::move(response.body);
    response.body.clear();
    trickle_body(response, std::move(body), *fault.trickle_rate);
  } else if (fault.endless) {
    std::string body = std::move(response.body);
    response.body.clear();
    endless_body(response, std::move(body), *fault.endless);
  }
}

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "updateserver: %s\n"
               "usage: updateserver --data DIR [--port N] [--path /cgi/u] [--log FILE]\n"
               "                    [--status OP=CODE] [--body OP=TEXT] [--delay OP=MS]\n"
               "                    [--stall OP=BYTES] [--close OP=BYTES]\n"
               "                    [--trickle OP=BYTES_PER_S] [--endless OP=TEXT]\n"
               "OP is hi, qu, bird, builds, fix, ent_jwt or * (every request).\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Every option takes a value; a flag at the end of the line stops the program with a usage
    // message.
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--data") {
      options.data = value;
    } else if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--path") {
      options.path = value;
    } else if (flag == "--log") {
      options.log = value;
    } else {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) usage(("expected OP=VALUE after " + flag).c_str());
      // Repeated flags for the same op add to one Fault, so "--status qu=500 --delay qu=100" does
      // both.
      Fault& fault = options.faults[value.substr(0, eq)];
      const std::string arg = value.substr(eq + 1);
      if (flag == "--status") {
        fault.status = std::atoi(arg.c_str());
      } else if (flag == "--body") {
        fault.body = unescape(arg);
      } else if (flag == "--delay") {
        fault.delay_ms = std::atoi(arg.c_str());
      } else if (flag == "--stall") {
        fault.stall_after = std::strtoull(arg.c_str(), nullptr, 10);
      } else if (flag == "--close") {
        fault.close_after = std::strtoull(arg.c_str(), nullptr, 10);
      } else if (flag == "--trickle") {
        fault.trickle_rate = std::strtoull(arg.c_str(), nullptr, 10);
      } else if (flag == "--endless") {
        fault.endless = unescape(arg);
      } else {
        usage(("unknown option " + flag).c_str());
      }
    }
  }
  // Checked after the loop, so --data may appear anywhere on the line.
  if (options.data.empty()) usage("--data is required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!options.log.empty()) {
    log_file = std::fopen(options.log.c_str(), "a");
    if (log_file == nullptr) usage("cannot open the log file");
  }

  // Termination is taken by a thread of its own, so that stop() runs outside
  // a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the server's threads start, so they inherit the mask and only sigwait in the
  // stopper thread receives these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up then makes writes fail instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // Logs every request, including ones for other paths; returning Unhandled lets routing
    // continue as usual.
    log_line(request.method + " " + request.target + " " + request.version);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(options.path, [&options](const httplib::Request& request, httplib::Response& response) {
    const Fault* fault = fault_for(options, request.get_param_value("op"));
    const bool cut =
        fault != nullptr && (fault->stall_after || fault->close_after || fault->trickle_rate || fault->endless);
    // A chosen body replaces the answer outright.
    if (fault == nullptr || !fault->body) answer(options, request, response, cut);
    if (fault != nullptr) apply_fault(*fault, response);
  });

  // A given port that cannot be bound is turned into -1 so that both failure cases reach the check
  // below.
  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "updateserver: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    {
      std::lock_guard<std::mutex> lock(shutdown_mutex);
      // Setting the flag under the mutex before notifying means a waiter cannot miss the wake-up.
      shutting_down = true;
    }
    shutdown_signal.notify_all();
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
  });
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  // listen_after_bind returns after stop, and the stopper is joined before the log file it may
  // still use is closed.
  stopper.join();
  if (log_file != stdout) std::fclose(log_file);
  return 0;
}
