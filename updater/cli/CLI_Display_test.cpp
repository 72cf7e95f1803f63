/*
 * Checks the exact bytes the console display writes: bar and spinner drawing on a pseudo-terminal,
 * silence when output is a pipe or a captured stream, and which stream each message level reaches.
 * Drawing tests run in a child process, so each starts with a fresh spinner counter and its own
 * standard output.
 */
#include "cli/CLI_Display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "testing/process.h"

namespace {

// Runs `draw` in a child whose standard output is a pseudo-terminal (or, with
// `terminal` false, a pipe) and returns every byte the child wrote there.
std::string capture_stdout(bool terminal, const std::function<void(CLI_Display&)>& draw) {
  qvtest::LaunchOptions options;
  options.terminal = terminal;
  qvtest::Process child(
      [&] {
        CLI_Display display;
        draw(display);
        return 0;
      },
      options);
  child.read_to_end(10000);
  child.wait();
  return child.output();
}

// The "=" run, ">" and spaces make 69 columns, except at 100 % where the one-space field makes 71.
std::string bar(int filled, int spaces, const char* percent) {
  return "\r[" + std::string(filled, '=') + ">" + std::string(spaces, ' ') + "] (" + percent + "% ) ";
}

TEST(CLI_Display, ProgressBar_ExactBytesOnATerminal) {
  struct Case {
    double fraction;
    std::string expected;
  };
  // 0.5 of 69 truncates to 34 filled; 0.999 truncates to 68 filled and 99 %.
  const Case cases[] = {
      {0.0, bar(0, 68, "  0")},
      {0.5, bar(34, 34, " 50")},
      {0.999, bar(68, 0, " 99")},
      // At 100 % the pad is -1: a left-aligned field of one space.
      {1.0, bar(69, 1, "100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(capture_stdout(true, [&](CLI_Display& d) { d.update_progress(c.fraction, nullptr); }), c.expected);
  }
}

TEST(CLI_Display, ProgressBarWithLabel_NarrowsTheBar) {
  // Width 69 - len("Flash") - 4 = 60.
  const std::string out = capture_stdout(true, [](CLI_Display& d) { d.update_progress(0.5, "Flash"); });
  EXPECT_EQ(out, "\r (Flash) [" + std::string(30, '=') + ">" + std::string(29, ' ') + "] ( 50% ) ");
}

TEST(CLI_Display, Spinner_CyclesEightFramesAndClears) {
  const std::string out = capture_stdout(true, [](CLI_Display& d) {
    // Nine calls walk all eight frames and wrap to the first, leaving the counter at 1, so the
    // labeled call that follows shows "..".
    for (int i = 0; i < 9; ++i) d.update_spinner(true, nullptr);
    d.update_spinner(true, "Downloading");
    d.update_spinner(false, nullptr);
    // The true call draws nothing; only update_spinner(false) and display_progress(false) each add
    // one 88-space clear.
    d.display_progress(true);
    d.display_progress(false);
  });
  std::string expected;
  for (const char* frame : {".", "..", "...", "....", ".....", "....", "...", "..", "."}) {
    expected += std::string("\r ") + frame + "      \r";
  }
  expected += "\r (Downloading) ..      \r";
  const std::string clear = "\r" + std::string(88, ' ') + "\r";
  expected += clear + clear;
  EXPECT_EQ(out, expected);
}

TEST(CLI_Display, RedirectedOutput_DrawsNothingButMessages) {
  // A pipe is not a terminal, so bar and spinner emit nothing; the error line goes to standard
  // error, which this capture does not read, and the muted line is dropped.
  const std::string out = capture_stdout(false, [](CLI_Display& d) {
    d.update_progress(0.5, nullptr);
    d.update_spinner(true, "Downloading");
    d.update_spinner(false, nullptr);
    d.display_progress(false);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "info %d", 1);
    d.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %d", 2);
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "muted");
  });
  EXPECT_EQ(out, "info 1\n");
}

TEST(CLI_Display, Messages_LevelsChooseTheStream) {
  CLI_Display display;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "to %s", "stderr");
  // A level value with no name is expected on standard output, like info.
  display.message(static_cast<UpdaterDisplayInterface::Level>(7), "to %s", "stdout");
  // The 3000-character line is expected cut to 2047 characters plus the line feed.
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", std::string(3000, 'x').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "to stderr\n");
  EXPECT_EQ(out, "to stdout\n" + std::string(2047, 'x') + "\n");
}

// "--json" keeps standard output for its document: info lines move to
// standard error, and nothing is drawn on standard output.
TEST(CLI_Display, InfoToStderr_LeavesStandardOutputEmpty) {
  CLI_Display display;
  display.info_to_stderr(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "to %s", "stderr");
  display.update_progress(0.5, nullptr);
  display.update_spinner(true, "label");
  display.display_progress(false);
  // Switching back sends the next info line to standard output again.
  display.info_to_stderr(false);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "back to %s", "stdout");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "to stderr\n");  // redirected: no bar or spinner drawn
  EXPECT_EQ(out, "back to stdout\n");
}

}  // namespace
