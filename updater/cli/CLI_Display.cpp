/*
 * Draws console feedback for the updater: messages end in a line feed, while the bar and spinner
 * redraw one line in place with carriage returns, and only when the info stream is a terminal. The
 * info stream starts as standard output and can be switched to standard error; errors always go to
 * standard error.
 */
#include "cli/CLI_Display.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// One counter for the whole process, as the frames are one animation on one
// console whoever draws them.
uint8_t spinner_frame = 0;

constexpr const char* kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
constexpr const char kBar[] = "=====================================================================";
constexpr int kBarWidth = sizeof kBar - 1;  // 69
// Wide enough to blank any bar line, which is at most 82 columns: "[", 69 bar characters, ">", the
// one-space field at 100 %, and "] (100% ) ".
constexpr int kClearWidth = 88;

bool is_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

void clear_line(FILE* stream) { std::fprintf(stream, "\r%*s\r", kClearWidth, " "); }

}  // namespace

CLI_Display::CLI_Display() : info_stream(stdout) {
  // Unbuffered streams make each carriage-return redraw appear at once and keep info and error
  // lines in the order they were written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  // Clears only on false and only on a terminal, so redirected output never receives the blanking
  // spaces.
  if (!is_terminal(info_stream) || show) return;
  clear_line(info_stream);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!is_terminal(info_stream)) return;
  int width = kBarWidth;
  // The label is printed as " (label) ", which takes its length plus 4 columns from the bar, so
  // "Flash" leaves 60.
  if (label != nullptr) width -= static_cast<int>(std::char_traits<char>::length(label)) + 4;
  const int percent = static_cast<int>(fraction * 100.0);
  // Both values truncate: 0.999 gives 68 of 69 filled and 99 %, and 0.5 gives 34 filled with 34
  // spaces of padding.
  const int filled = static_cast<int>(width * fraction);
  // At 100 % the pad width is -1, which printf takes as a left-aligned field
  // of width 1: one space after the ">".
  if (label == nullptr) {
    std::fprintf(info_stream, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
  } else {
    std::fprintf(info_stream, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "", percent);
  }
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (!is_terminal(info_stream)) return;
  if (!active) {
    clear_line(info_stream);
    return;
  }
  const char* frame = kSpinnerFrames[spinner_frame];
  if (label == nullptr) {
    // The six trailing spaces wipe a longer previous frame, and the final "\r" puts the cursor
    // back so the next output overwrites the spinner.
    std::fprintf(info_stream, "\r %s      \r", frame);
  } else {
    std::fprintf(info_stream, "\r (%s) %s      \r", label, frame);
  }
  // Wraps after the eighth frame, so the ninth call shows "." again.
  spinner_frame = static_cast<uint8_t>((spinner_frame + 1) % 8);
}

void CLI_Display::info_message(const char* text) { std::fprintf(info_stream, "%s\n", text); }

void CLI_Display::info_to_stderr(bool on) { info_stream = on ? stderr : stdout; }

void CLI_Display::error_message(const char* text) { std::fprintf(stderr, "%s\n", text); }
