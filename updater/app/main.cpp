/*
 * Creates the console display, then points the log at standard error.
 */
#include "app/CLI_Display.h"
#include "app/Log.h"

int main(int, char**) {
  CLI_Display display;
  Log::SetOutput(stderr);
  return 0;
}
