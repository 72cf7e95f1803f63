// Feeds arbitrary bytes to the BIRD reader twice: as a whole file (header and
// zlib stream) and as inflated content, which reaches the block walk and the
// look-ups with every malformed length a mutation can produce. The content
// lies in a buffer of exactly its size, so any read past it is reported.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/Log.h"
#include "store/BirdFile.h"

namespace {

void _exercise(BirdFile& f) {
  f.GetVersion();
  f.GetBuild();
  f.GetSerialNumber();
  f.ValidateModel("QV");
  f.FindBlocks(BirdFile::LOADER_BLOCK);
  f.ReplaceSerialNumber(0x40F5849A);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  f.DecodeFirmwareBlocks(key);
  const uint8_t pattern[3] = {0x00, 0x10, 0x00};
  f.ValidateData(pattern, sizeof pattern);
  BirdFile moved(std::move(f));
  moved.GetBuild();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log lines format block fields; let them run, into nowhere.
  Log::SetOutput(std::fopen("/dev/null", "w"));
  Log::ActivatePackage(DEBUG_BirdFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  {
    BirdFile f;
    if (f.LoadBytes(bytes, size)) _exercise(f);
  }
  {
    BirdFile f;
    f.data.reset(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(f.data.get(), bytes, size);
    f.dataSize = uint32_t(size);
    f.ScanContent();
    _exercise(f);
  }
  return 0;
}
