// A display that records what an operation reports instead of drawing it.
// For tests of programs that link updater_cli.
#pragma once

#include <string>
#include <vector>

#include "cli/UpdaterDisplayInterface.h"

namespace qvtest {

class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool show) override { shown.push_back(show); }
  void update_progress(double fraction, const char*) override { progress.push_back(fraction); }
  void update_spinner(bool active, const char*) override { spinner.push_back(active); }
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }

  // An info line equal to `line` was shown.
  bool said(const std::string& line) const {
    for (const auto& l : infos)
      if (l == line) return true;
    return false;
  }

  std::vector<bool> shown, spinner;
  std::vector<double> progress;
  std::vector<std::string> infos, errors;
};

}  // namespace qvtest
