/*
 * Starts a child process, either by executing argv[0] with a filtered environment or by running a
 * function in a forked copy, with its output streams sent to pipes, files, /dev/null or one
 * pseudo-terminal. The parent keeps the read ends in out_ and err_ and appends what it reads to
 * out_buf_ and err_buf_. The read methods fill those buffers, and wait() and stop() reap the child
 * and then drain whatever is left in the pipes. run() chains launch, read_to_end and wait or kill.
 * Program and ReadyProgram read a first line or a marker before their constructors return.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 because a negative timeout would make poll() wait for ever; once the deadline has
// passed, poll() returns at once.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<std::string> environment(const LaunchOptions& options) {
  // Compares the part before '=' (or the whole entry when it has none) with the name, so "PATH"
  // matches "PATH=/bin" but not "PATHX=1".
  const auto named = [](const std::string& entry, const std::string& name) {
    return entry.compare(0, entry.find('='), name) == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const auto& d : options.env_drop) drop |= named(entry, d);
    for (const auto& x : options.env) drop |= named(entry, x.substr(0, x.find('=')));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// In the child: points `target` at what `sink` names; `pipe_end` is the
// write end of this stream's pipe.
void redirect(const Sink& sink, int target, int pipe_end) {
  // Stays -1 for kInherit, which returns early so the inherited stream is left as it is.
  int fd = -1;
  switch (sink.kind) {
    case Sink::kInherit:
      return;
    case Sink::kPipe:
      fd = pipe_end;
      break;
    case Sink::kNull:
      fd = open("/dev/null", O_WRONLY);
      break;
    case Sink::kFile:
      fd = open(sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Sink::kMerge:
      fd = STDOUT_FILENO;
      break;
  }
  // A sink that cannot be opened ends the child with 127, the same code as a failed exec.
  if (fd < 0) _exit(127);
  dup2(fd, target);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const LaunchOptions& options) {
  start(&argv, nullptr, options);
}

Process::Process(const std::function<int()>& body, const LaunchOptions& options) { start(nullptr, &body, options); }

Process::~Process() {
  // Stops and drains before closing the descriptors, so the output left in the pipes still reaches
  // the buffers.
  stop();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Process::start(const std::vector<std::string>* argv, const std::function<int()>* body,
                    const LaunchOptions& options) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env;
  // These point into argv and env; env is declared in this scope, so its strings stay valid until
  // execve copies them.
  std::vector<char*> cargv, cenv;
  if (argv != nullptr) {
    if (argv->empty()) throw std::runtime_error("no program to start");
    env = environment(options);
    for (const auto& a : *argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  const auto in_child = [&] {
    if (options.null_input) {
      const int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    }
    if (body != nullptr) {
      // A function child only gets the added entries through putenv; env_drop is applied only on
      // the execve path.
      for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
      const int code = (*body)();
      // _exit skips stdio flushing, so the child flushes here or its buffered output would be
      // lost.
      std::fflush(nullptr);
      _exit(code);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  };

  std::fflush(nullptr);  // nothing buffered is written twice
  if (options.terminal) {
    termios raw{};
    cfmakeraw(&raw);
    // Only one descriptor exists in this mode: out_ gets the master side and err_ stays -1.
    pid_ = forkpty(&out_, nullptr, &raw, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) in_child();
    return;
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // O_CLOEXEC closes the original pipe ends at exec; dup2 makes copies without that flag, so the
  // redirected stream stays open.
  if ((options.out.kind == Sink::kPipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err.kind == Sink::kPipe && pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    redirect(options.out, STDOUT_FILENO, out_pipe[1]);
    redirect(options.err, STDERR_FILENO, err_pipe[1]);
    in_child();
  }
  // The parent drops its write ends; otherwise a read would never see end of stream after the
  // child exits.
  for (const int fd : {out_pipe[1], err_pipe[1]})
    if (fd >= 0) close(fd);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// Appends what one read brings; false at the end of the stream (EIO for a
// terminal whose child has gone) or when nothing came within timeout_ms.
bool Process::fill(int fd, std::string& into, int timeout_ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Process::read_line(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    // Each fill gets only what is left of the deadline, so timeout_ms bounds the whole call.
    if (!fill(out_, out_buf_, left_ms(deadline))) return {};
  }
}

bool Process::read_until(const std::string& marker, int timeout_ms) {
  while (out_buf_.find(marker) == std::string::npos)
    if (!fill(out_, out_buf_, timeout_ms)) return false;
  return true;
}

bool Process::read_to_end(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  struct Source {
    int* fd;
    std::string* into;
  };
  std::vector<Source> sources;
  if (out_ >= 0) sources.push_back({&out_, &out_buf_});
  if (err_ >= 0) sources.push_back({&err_, &err_buf_});
  while (!sources.empty()) {
    // A poll() that times out or is interrupted goes back round to this deadline check.
    if (left_ms(deadline) == 0) return false;
    std::vector<pollfd> fds;
    for (const auto& s : sources) fds.push_back({*s.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), left_ms(deadline)) <= 0) continue;
    // Walks backwards so that erasing entry i leaves the indexes still to visit unchanged.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(*sources[i].fd, buf, sizeof buf);
      if (n > 0) {
        sources[i].into->append(buf, static_cast<size_t>(n));
      } else {
        // End of stream or a read error (EIO on a terminal) closes the descriptor and sets the
        // member to -1, so drain and the destructor skip it.
        close(*sources[i].fd);
        *sources[i].fd = -1;
        sources.erase(sources.begin() + static_cast<long>(i));
      }
    }
  }
  return true;
}

bool Process::wait(int timeout_ms) {
  if (pid_ <= 0) return true;
  // A negative timeout drops WNOHANG, so wait4 blocks and the deadline is never consulted.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const pid_t r = wait4(pid_, &ended_.status, timeout_ms < 0 ? 0 : WNOHANG, &ended_.usage);
    // An error other than EINTR (such as ECHILD) also counts as ended, so the loop cannot spin.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      drain();
      return true;
    }
    if (timeout_ms >= 0 && left_ms(deadline) == 0) return false;
    // No child has changed state yet, so it polls again every 5 ms; EINTR retries at once.
    if (r == 0) usleep(5000);
  }
}

const Ended& Process::stop(int sig) {
  if (pid_ > 0) {
    ended_ = StopProcess(pid_, sig);
    pid_ = -1;
    drain();
  }
  return ended_;
}

// What the ended child still left in its pipes.
void Process::drain() {
  for (const auto& [fd, into] : {std::pair{&out_, &out_buf_}, std::pair{&err_, &err_buf_}}) {
    if (*fd < 0) continue;
    const int flags = fcntl(*fd, F_GETFL);
    // Non-blocking, so the loop stops with EAGAIN once the pipe is empty, even if some other
    // process still holds a write end; the old flags are restored afterwards.
    fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(*fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
    fcntl(*fd, F_SETFL, flags);
  }
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  LaunchOptions launch;
  launch.terminal = options.terminal;
  // Merging leaves err_ at -1, so result.err stays empty.
  launch.err = options.merge_stderr ? Sink::Merge() : Sink::Pipe();
  launch.env = options.env;
  Process child(argv, launch);
  RunResult result;
  result.timed_out = !child.read_to_end(options.timeout_ms);
  // On timeout the child is killed with SIGKILL; otherwise the comma expression waits first and
  // then takes ended().
  const Ended& ended = result.timed_out ? child.stop(SIGKILL) : (child.wait(), child.ended());
  result.exit_code = result.timed_out ? -1 : ended.exit_code();
  result.out = child.output();
  result.err = child.error_output();
  return result;
}

std::string program(const char* name) { return std::string(QV_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  char templ[] = "/tmp/qv_test_XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

Program::Program(const std::vector<std::string>& argv, const LaunchOptions& options) : Process(argv, options) {
  // An empty first line cannot be told apart from a timeout, so it too counts as a failed start.
  first_line_ = read_line(10000);
  if (first_line_.empty()) {
    stop();
    throw std::runtime_error("program did not start: " + argv[0]);
  }
}

int Program::port() const {
  const size_t colon = first_line_.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(first_line_.c_str() + colon + 1);
}

std::string Program::pty_path() const {
  // Takes the text after the prefix, so "pty /dev/pts/4" gives "/dev/pts/4".
  return first_line_.rfind("pty ", 0) == 0 ? first_line_.substr(4) : std::string();
}

namespace {

std::vector<std::string> with_path(const char* name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

ReadyProgram::ReadyProgram(const char* name, const std::vector<std::string>& args, const std::string& marker)
    : Process(with_path(name, args)) {
  // Uses read_until's default timeout of 5000 ms for each read.
  ready_ = read_until(marker);
}

}  // namespace qvtest
