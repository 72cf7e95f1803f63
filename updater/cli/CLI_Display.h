// Console implementation of the display.
//
// Info lines go to standard output, error lines to standard error, each with
// a line feed. The progress bar and the spinner are drawn only when standard
// output is a terminal, so redirected output holds nothing but the messages.
// Construction makes standard output and standard error unbuffered.
//
// Thread safety: main thread only. The spinner's frame counter is shared by
// every instance in the process.
#pragma once

#include <cstdio>

#include "cli/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();

  // false clears the progress line; true does nothing.
  void display_progress(bool show) override;
  // Draws the bar for fraction 0.0 .. 1.0, optionally after a label of at
  // most 65 characters.
  void update_progress(double fraction, const char* label) override;
  // true draws the next frame; false clears the line.
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  // With true, info lines, the progress bar and the spinner go to standard
  // error (drawn when it is a terminal), keeping standard output for a
  // document of results ("--json").
  void info_to_stderr(bool on);

 private:
  FILE* info_stream;
};
