/*
 * Runs the built Updater as a child process and collects what it writes, and packs BIRD files with
 * the birdtool program. run_updater either gives the child a pseudo-terminal, where both streams
 * arrive in result.out and result.err stays empty, or two pipes that keep standard output and
 * standard error apart. drain polls the read ends until each reaches its end or the shared
 * deadline passes. finish then kills a child that overran and reaps it. make_bird seeds its
 * firmware from the build string's hash, so equal builds give equal firmware within one run.
 */
#include "support/updater_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/trial_server.h"

namespace fs = std::filesystem;

namespace {

// Reads the given descriptors until all are at their end or the deadline
// passes; returns false on time-out.
bool drain(std::vector<std::pair<int, std::string*>> sources, std::chrono::steady_clock::time_point deadline) {
  while (!sources.empty()) {
    std::vector<pollfd> fds;
    for (const auto& source : sources) fds.push_back({source.first, POLLIN, 0});
    // The remaining time is recomputed on each pass, so the total wait never goes past the
    // deadline, however often poll wakes.
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    // A poll time-out or failure loops back, where the deadline check ends the loop.
    if (poll(fds.data(), fds.size(), left) <= 0) continue;
    // Walks backwards so that erasing entry i leaves the indices still to be visited unchanged;
    // fds and sources stay parallel.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(sources[i].first, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<size_t>(got));
      } else {
        // Pipes report their end as a read of 0; a pseudo-terminal master whose child has gone
        // fails with EIO. Both drop the source.
        sources.erase(sources.begin() + static_cast<long>(i));  // end (EIO for a closed terminal)
      }
    }
  }
  return true;
}

int finish(pid_t pid, bool in_time) {
  // The kill must come before waitpid, or a child that overran would block the wait forever.
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit with status 3 returns 3; a time-out or a death by signal returns -1.
  return (in_time && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_updater(const std::vector<std::string>& args, bool terminal, int timeout_s) {
  std::vector<std::string> full = {std::string(QV_BIN_DIR) + "/Updater"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into full, which must outlive execv.
  for (auto& arg : full) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  ProgramResult result;

  if (terminal) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
      execv(argv[0], argv.data());
      // Status 127 marks a failed exec, and _exit keeps the child from running the parent's test
      // code or exit handlers.
      _exit(127);
    }
    const bool in_time = drain({{master, &result.out}}, deadline);
    close(master);
    result.exit_code = finish(pid, in_time);
    return result;
  }

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // After dup2 the child keeps only descriptors 1 and 2 as write ends.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its write ends, or drain never sees the end of either pipe.
  close(out[1]);
  close(err[1]);
  const bool in_time = drain({{out[0], &result.out}, {err[0], &result.err}}, deadline);
  close(out[0]);
  close(err[0]);
  result.exit_code = finish(pid, in_time);
  return result;
}

std::string make_bird(const fs::path& file, const std::string& build, const std::string& version,
                      size_t firmware_bytes) {
  // The TempDir removes fw.bin when the function returns; the packed file lives at file.
  TempDir work;
  std::string firmware(firmware_bytes, '\0');
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(build)));
  for (auto& byte : firmware) byte = static_cast<char>(random());
  write_file(work.path() / "fw.bin", firmware);
  fs::create_directories(file.parent_path());
  const std::string command = std::string(QV_BIN_DIR) + "/birdtool pack -o '" + file.string() + "' --firmware 0:'" +
                              (work.path() / "fw.bin").string() + "' --build " + build + " --version '" + version +
                              "' --serial 40F5849A --model QV-HUB >/dev/null 2>&1";
  // birdtool's output is discarded, so a failure shows only as this exception.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("birdtool pack failed for " + file.string());
  return read_file(file);
}
