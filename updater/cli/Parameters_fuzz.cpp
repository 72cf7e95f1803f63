// The command line is typed by anyone: the input, split at zero bytes into
// words, is parsed as an argument vector (with a home folder given: looking
// it up in the password database would cost more than the parse). Standard
// output, where the help goes, is discarded.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Parameters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> words{"Updater"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (bytes[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(char(bytes[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  CLI_Display display;
  Parameters params;
  _get_params_at_home(display, int(words.size()), argv.data(), &params, "/home/fuzz");
  return 0;
}
