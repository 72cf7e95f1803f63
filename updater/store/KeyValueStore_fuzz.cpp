// Settings files are read from disk, where anything may have been written
// into them: the input goes to a file, which is loaded and queried. What a
// save would write ("key=value" lines) must read back as the same entries.
// Saving itself (lock, temporary file, sync, rename) costs far more than the
// rest: it runs for inputs that begin with "S" only.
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
  store.GetHex("SERIAL_HEX", 0);
  store.GetBOOL("FLAG", false);
  store.GetDouble("RATE", 0);
  store.GetString("LATEST_DOWNLOAD", nullptr);
  store.Add("LAST_TRANSFER_DATE", "now");

  // Every entry as a save writes it reads back as itself, except keys that
  // begin with "#", which read back as comments.
  std::string key, value;
  for (const auto& [k, v] : store.entries) {
    const std::string line = k + "=" + v + "\n";
    if (k[0] == '#') continue;
    if (!KeyValueStore::ParseLine(line.c_str(), key, value) || key != k || value != v) abort();
  }

  if (size == 0 || bytes[0] != 'S') return 0;
  // Saving merges what the file holds: start from none, or every run would
  // carry the keys of all runs before it.
  const std::string out = dir + "/out";
  std::remove(out.c_str());
  if (!store.Save(out.c_str())) abort();
  const KeyValueStore reread(out.c_str());
  for (const auto& [k, v] : store.entries) {
    if (k[0] == '#') continue;
    const char* back = reread[k.c_str()];
    if (back == nullptr || v != back) abort();
  }
  return 0;
}
