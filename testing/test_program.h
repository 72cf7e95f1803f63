// The modsim program for the simulator's own tests, started through the
// testing kit's launcher with a chosen environment.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/test_io.h"

namespace qvsim::testio {

class ModsimProcess {
 public:
  // Starts modsim with args; the environment is this process's, without the
  // variables named in `drop`. Standard error is kept for err_text().
  ModsimProcess(std::vector<std::string> args, const std::vector<std::string>& drop = {}) {
    args.insert(args.begin(), qvtest::program("modsim"));
    qvtest::LaunchOptions options;
    options.err = qvtest::Sink::Pipe();
    options.null_input = false;
    options.env_drop = drop;
    try {
      process_ = std::make_unique<qvtest::Process>(args, options);
    } catch (const std::exception&) {
    }
  }

  bool started() const { return process_ && process_->pid() > 0; }

  // Next line printed on standard output, or empty after 5 s or at its end.
  std::string line() { return process_ ? process_->read_line(5000) : std::string(); }

  // What it wrote on standard error until it closed it (bounded wait).
  std::string err_text() {
    if (!process_) return {};
    process_->read_to_end(5000);
    return process_->error_output();
  }

  // Exit status once it ended by itself within 5 s (-1 otherwise; it is then
  // still running and stop() ends it). 128 + signal when a signal ended it.
  int wait_exit() {
    if (!process_ || !process_->running() || !process_->wait(5000)) return -1;
    return status_of(process_->ended());
  }

  // Sends SIGTERM and returns the exit status; -1 when it had to be killed.
  int stop() {
    if (!process_ || !process_->running()) return -1;
    const qvtest::Ended& e = process_->stop();
    return e.killed ? -1 : status_of(e);
  }

 private:
  static int status_of(const qvtest::Ended& e) {
    return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : 128 + WTERMSIG(e.status);
  }

  std::unique_ptr<qvtest::Process> process_;
};

// The port at the end of a "listening tcp ADDR:PORT" line (0 when none).
inline uint16_t announced_port(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (line.rfind("listening tcp ", 0) != 0 || colon == std::string::npos) return 0;
  return uint16_t(std::stoi(line.substr(colon + 1)));
}

}  // namespace qvsim::testio
