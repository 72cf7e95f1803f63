// Black-box test support: running the built Updater (QV_BIN_DIR/Updater) and
// the birdtool to make BIRD files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/trial_server.h"

using ProgramResult = qvtest::RunResult;

// Runs QV_BIN_DIR/Updater with `args` and waits for it (killed by its
// process id after `timeout_s`). With `terminal`, its standard output and
// error are one pseudo-terminal, so the spinner is drawn.
ProgramResult run_updater(const std::vector<std::string>& args, bool terminal = false, int timeout_s = 60);

// Runs "birdtool pack -o FILE ARGS..."; throws std::runtime_error with
// birdtool's error output when it fails.
void birdtool_pack(const std::filesystem::path& file, const std::vector<std::string>& args);

// A BIRD file made by birdtool with one firmware block of `firmware_bytes`
// pseudo-random bytes and the given info; returns its bytes.
std::string make_bird(const std::filesystem::path& file, const std::string& build, const std::string& version,
                      size_t firmware_bytes = 2048);

// `v` as four big-endian bytes, as BIRD files and the simulators' state
// files hold numbers.
inline std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Gives each of the device's builds an image made by make_bird as
// dir/BUILD.bird.
void make_birds(TrialDevice& device, const std::filesystem::path& dir);
