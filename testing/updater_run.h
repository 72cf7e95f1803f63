// Black-box test support: running the built Updater (QV_BIN_DIR/Updater) and
// the birdtool to make BIRD files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.h"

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
