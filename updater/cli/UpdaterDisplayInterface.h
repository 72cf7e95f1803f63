// The user-facing channel of every Updater operation.
//
// Operations report through a reference to this interface and never learn
// whether a console or another front end shows them. Messages are single
// lines; the implementation adds the line feed. Progress bar and spinner are
// drawn by the implementation's own rules and are not affected by muting.
//
// Thread safety: none. The main thread is the only one that reports.
#pragma once

class UpdaterDisplayInterface {
 public:
  enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

  // Formats into a 2048-byte buffer (longer output is cut at 2047 characters)
  // and hands the text to error_message() for LEVEL_ERROR, else to
  // info_message(). Does nothing while muted.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Silences message() (used while probing for a boot ROM).
  void mute_messages(bool mute) { muted = mute; }

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

 protected:
  UpdaterDisplayInterface() = default;
  // Objects are never deleted through the interface.
  ~UpdaterDisplayInterface() = default;

  bool muted = false;
};
