#include "testing/updater_run.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "testing/trial_server.h"

namespace fs = std::filesystem;

ProgramResult run_updater(const std::vector<std::string>& args, bool terminal, int timeout_s) {
  std::vector<std::string> argv = {qvtest::program("Updater")};
  argv.insert(argv.end(), args.begin(), args.end());
  qvtest::RunOptions options;
  options.terminal = terminal;
  options.timeout_ms = timeout_s * 1000;
  return qvtest::run(argv, options);
}

void birdtool_pack(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {qvtest::program("birdtool"), "pack", "-o", file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const qvtest::RunResult r = qvtest::run(argv);
  if (r.exit_code != 0) throw std::runtime_error("birdtool pack failed for " + file.string() + ": " + r.err);
}

std::string make_bird(const fs::path& file, const std::string& build, const std::string& version,
                      size_t firmware_bytes) {
  TempDir work;
  std::string firmware(firmware_bytes, '\0');
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(build)));
  for (auto& byte : firmware) byte = static_cast<char>(random());
  write_file(work.path() / "fw.bin", firmware);
  fs::create_directories(file.parent_path());
  birdtool_pack(file, {"--firmware", "0:" + (work.path() / "fw.bin").string(), "--build", build, "--version", version,
                      "--serial", "40F5849A", "--model", "QV-HUB"});
  return read_file(file);
}

void make_birds(TrialDevice& device, const fs::path& dir) {
  for (const auto& [build, version] : device.builds) device.images[build] = make_bird(dir / (build + ".bird"), build, version);
}
