// Settings files are read from disk, where anything may have been written
// into them: the input goes to a file, which is loaded, queried and saved.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/KeyValueStore.h"

namespace {

std::string dir;

void _remove_dir() {
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Saving syncs to disk; on tmpfs that costs nothing, so prefer it.
  char shm[] = "/dev/shm/kvstore_fuzz.XXXXXX";
  char tmp[] = "/tmp/kvstore_fuzz.XXXXXX";
  char* pattern = mkdtemp(shm);
  if (pattern == nullptr) pattern = mkdtemp(tmp);
  if (pattern == nullptr) abort();
  dir = pattern;
  atexit(_remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string in = dir + "/in";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(bytes, 1, size, f);
  std::fclose(f);

  KeyValueStore store(in.c_str());
  store.GetInt("LATEST_TRANSFER", 0);
  store.GetHex("HEX", 0);
  store.GetBOOL("FLAG", false);
  store.GetDouble("D", 0);
  store.GetString("LATEST_DOWNLOAD", nullptr);
  store.Add("LAST_TRANSFER_DATE", "now");

  // What was saved reads back as the same entries, except keys that begin
  // with "#", which read back as comments.
  const std::string out = dir + "/out";
  store.Save(out.c_str());
  const KeyValueStore reread(out.c_str());
  for (const auto& [key, value] : store.entries) {
    if (key[0] == '#') continue;
    const char* back = reread[key.c_str()];
    if (back == nullptr || value != back) abort();
  }
  return 0;
}
