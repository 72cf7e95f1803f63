// birdtool: makes, lists and unpacks BIRD firmware files.
//
//   birdtool pack -o OUT [--loader ADDR:FILE[:FLAGS]]... [--firmware ADDR:FILE[:FLAGS]]...
//                 [--build N] [--version TEXT] [--serial HEX | --generic] [--model NAME]
//                 [--serial-offset ADDR] [--descriptor-offset ADDR] [--loader-start ADDR]
//                 [--scramble W0,W1,W2,W3]
//   birdtool info FILE
//   birdtool unpack FILE DIR
//
// Numbers may be decimal or 0x-prefixed hexadecimal; --serial is always hex.
// The format and the checksum are described in birdwriter.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/birdtool/birdwriter.h"

using namespace birdwriter;

namespace {

// Its return value of 2 is passed through as the exit status for every malformed command line.
int _usage() {
  std::fprintf(stderr,
               "usage: birdtool pack -o OUT [--loader ADDR:FILE[:FLAGS]]... [--firmware ADDR:FILE[:FLAGS]]...\n"
               "                     [--build N] [--version TEXT] [--serial HEX | --generic] [--model NAME]\n"
               "                     [--serial-offset ADDR] [--descriptor-offset ADDR] [--loader-start ADDR]\n"
               "                     [--scramble W0,W1,W2,W3]\n"
               "       birdtool info FILE\n"
               "       birdtool unpack FILE DIR\n");
  return 2;
}

// Base 0 lets strtoull accept decimal, 0x hexadecimal and, with a leading 0, octal: "0x10" is 16
// and "010" is 8. Empty text, trailing characters, range errors and values above 32 bits are
// rejected, and value is left untouched on failure.
bool _number(const std::string& text, uint32_t& value, int base = 0) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull only sets errno on error, so it must be cleared first.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  value = uint32_t(v);
  return true;
}

// ADDR:FILE[:FLAGS]
bool _image_arg(const std::string& arg, uint8_t type, std::vector<Block>& blocks) {
  // The address ends at the first colon, and flags follow the last colon of the rest:
  // "0x1000:fw.bin:3" gives address 0x1000, file fw.bin and flags 3. A path containing a colon is
  // taken whole only when flags are given.
  const size_t first = arg.find(':');
  if (first == std::string::npos) return false;
  uint32_t address = 0;
  uint32_t flags = 0;
  std::string file = arg.substr(first + 1);
  const size_t last = file.rfind(':');
  if (last != std::string::npos) {
    // Flags must fit the three flag bits of the block header.
    if (!_number(file.substr(last + 1), flags) || flags > 7) return false;
    file.resize(last);
  }
  if (!_number(arg.substr(0, first), address)) return false;
  Bytes image;
  if (!ReadFile(file, image)) {
    std::fprintf(stderr, "birdtool: cannot read %s\n", file.c_str());
    return false;
  }
  // Any type other than LOADER builds a firmware block.
  blocks.push_back(type == LOADER ? LoaderBlock(address, image, uint8_t(flags))
                                  : FirmwareBlock(address, image, uint8_t(flags)));
  return true;
}

// Four hexadecimal words separated by commas (a processor fingerprint).
bool _key_arg(const std::string& arg, uint32_t key[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    // The first three words end at a comma and the fourth runs to the end, so "1,2,3,4,5" fails on
    // the word "4,5".
    const size_t end = i < 3 ? arg.find(',', at) : arg.size();
    if (end == std::string::npos) return false;
    std::string word = arg.substr(at, end - at);
    if (word.rfind("0x", 0) == 0) word = word.substr(2);
    if (word.empty() || word.size() > 8 || !_number(word, key[i], 16)) return false;
    at = end + 1;
  }
  return true;
}

// argv starts after "pack". Single-valued options may repeat, with the last one winning, while
// --loader and --firmware accumulate. Every option but --generic consumes the next argument, and a
// missing value is a usage error.
int _pack(int argc, char** argv) {
  std::string out;
  std::vector<Block> images;
  Info info;
  bool haveInfo = false;
  bool haveOffsets = false;
  bool haveLoaderStart = false;
  uint32_t serialOffset = 0, descriptorOffset = 0, loaderStart = 0;
  bool scramble = false;
  uint32_t key[4] = {0, 0, 0, 0};
  for (int i = 0; i < argc; i++) {
    const std::string opt = argv[i];
    if (opt == "--generic") {
      // --generic alone is enough to produce an info block.
      info.generic = haveInfo = true;
      continue;
    }
    if (i + 1 >= argc) return _usage();
    const std::string arg = argv[++i];
    bool ok = true;
    if (opt == "-o") {
      out = arg;
    } else if (opt == "--loader" || opt == "--firmware") {
      ok = _image_arg(arg, opt == "--loader" ? LOADER : FIRMWARE, images);
    } else if (opt == "--build") {
      ok = _number(arg, info.build, 10);
      haveInfo = true;
    } else if (opt == "--version") {
      info.version = arg;
      haveInfo = true;
    } else if (opt == "--serial") {
      ok = _number(arg.rfind("0x", 0) == 0 ? arg.substr(2) : arg, info.serial, 16);
      haveInfo = true;
    } else if (opt == "--model") {
      info.model = arg;
      haveInfo = true;
    } else if (opt == "--serial-offset") {
      ok = _number(arg, serialOffset);
      haveOffsets = true;
    } else if (opt == "--descriptor-offset") {
      ok = _number(arg, descriptorOffset);
      haveOffsets = true;
    } else if (opt == "--loader-start") {
      ok = _number(arg, loaderStart);
      haveLoaderStart = true;
    } else if (opt == "--scramble") {
      // ok follows the key parse, so a bad key stops with an error.
      ok = scramble = _key_arg(arg, key);
    } else {
      return _usage();
    }
    if (!ok) {
      std::fprintf(stderr, "birdtool: bad argument for %s: %s\n", opt.c_str(), arg.c_str());
      return 2;
    }
  }
  if (out.empty()) return _usage();

  // Loaders first, then firmware, then the descriptive blocks: the order in
  // which a module receives and a reader looks them up.
  std::vector<Block> blocks;
  // Command-line order is kept within each image type.
  for (const Block& b : images)
    if (b.type == LOADER) blocks.push_back(b);
  for (const Block& b : images) {
    if (b.type != FIRMWARE) continue;
    blocks.push_back(b);
    // Scrambling changes only the copy in blocks; every firmware block uses the same key.
    if (scramble) {
      // The load address stays readable; only the image is scrambled.
      const Bytes image(b.data.begin() + 4, b.data.end());
      const Bytes scrambled = Scramble(image, key);
      // Scramble returns as many bytes as it was given, so the copy exactly fills the image part.
      std::copy(scrambled.begin(), scrambled.end(), blocks.back().data.begin() + 4);
    }
  }
  // Giving only one offset leaves the other at 0.
  if (haveOffsets) blocks.push_back(SerialOffsetBlock(serialOffset, descriptorOffset));
  if (haveInfo) blocks.push_back(InfoBlock(info));
  if (haveLoaderStart) blocks.push_back(LoaderStartBlock(loaderStart));

  const Bytes content = Content(blocks);
  const Bytes file = Wrap(content);
  // The ratio uses the compressed stream without the 6-byte header: a 106-byte file holds 100
  // bytes, so content above 800 bytes is refused. It is checked only when Wrap succeeded.
  if (!file.empty() && content.size() > 8 * (file.size() - 6)) {
    std::fprintf(stderr, "birdtool: content inflates to more than 8 times its compressed size; "
                         "the Updater would refuse the file\n");
    return 1;
  }
  // A compression failure is reported the same way as a write failure.
  if (file.empty() || !WriteFile(out, file)) {
    std::fprintf(stderr, "birdtool: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

const char* _type_name(uint8_t type) {
  switch (type) {
    case LOADER: return "loader";
    case FIRMWARE: return "firmware";
    case SERIAL_OFFSETS: return "serial-offsets";
    case INFO: return "info";
    case LOADER_START: return "loader-start";
    default: return "unknown";
  }
}

// The caller guarantees four bytes from at.
uint32_t _get32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::string _text(const Bytes& b, size_t at, size_t width) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), width);
  // Cuts at the first NUL, or keeps all width bytes if there is none; spaces are left for the
  // caller to trim.
  return s.substr(0, s.find('\0'));
}

bool _load(const char* path, Parsed& parsed) {
  Bytes bytes;
  std::string error;
  if (!ReadFile(path, bytes)) {
    std::fprintf(stderr, "birdtool: cannot read %s\n", path);
    return false;
  }
  if (!Parse(bytes, parsed, error)) {
    std::fprintf(stderr, "birdtool: %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

int _info(const char* path) {
  Parsed p;
  if (!_load(path, p)) return 1;
  const bool signatureOk = p.signature == 0x62697264u;  // "bird"
  std::printf("file: %s\n", path);
  std::printf("signature: %08X (%s)\n", p.signature, signatureOk ? "bird" : "not a BIRD file");
  std::printf("format version: %02X %02X\n", p.version[0], p.version[1]);
  std::printf("blocks: %zu (declared %u)\n", p.blocks.size(), p.declaredCount);
  // A mismatch is only printed; the exit status depends on the signature alone.
  std::printf("checksum: %08X (%s)\n", p.checksum, p.checksum == p.computedChecksum ? "ok" : "MISMATCH");
  if (p.trailing != 0) std::printf("trailing bytes: %zu\n", p.trailing);
  for (size_t i = 0; i < p.blocks.size(); i++) {
    const Block& b = p.blocks[i];
    std::printf("block %zu: type %u (%s) flags %u length %zu", i, b.type, _type_name(b.type), b.flags,
                b.data.size());
    // The address is shown only when the block holds at least its 4 bytes.
    if ((b.type == LOADER || b.type == FIRMWARE || b.type == LOADER_START) && b.data.size() >= 4) {
      std::printf(" address 0x%08X", _get32(b.data, 0));
    }
    if (b.type == SERIAL_OFFSETS && b.data.size() >= 8) {
      std::printf(" serial 0x%08X descriptor 0x%08X", _get32(b.data, 0), _get32(b.data, 4));
    }
    std::printf("\n");
  }
  // The fields of the first info block, read the way the Updater reads them.
  for (const Block& b : p.blocks) {
    if (b.type != INFO) continue;
    if (b.data.size() < 64) {
      std::printf("info: too short (%zu bytes)\n", b.data.size());
      break;
    }
    // Only 15 of the 16 bytes are read, then cut at the first space: "1.2.3" followed by padding
    // gives "1.2.3".
    std::string version = _text(b.data, 16, 15);
    version = version.substr(0, version.find(' '));
    std::string model = _text(b.data, 48, 16);
    // An all-space model becomes empty, since npos + 1 wraps to 0.
    model.erase(model.find_last_not_of(' ') + 1);
    // strtoull stops at the first non-digit, so the padding spaces are ignored.
    std::printf("build: %u\n", uint32_t(std::strtoull(_text(b.data, 0, 15).c_str(), nullptr, 10)));
    std::printf("version: %s\n", version.c_str());
    std::printf("serial: %08X\n", uint32_t(std::strtoull(_text(b.data, 32, 8).c_str(), nullptr, 16)));
    std::printf("note: [%s]\n", _text(b.data, 40, 8).c_str());
    std::printf("model: %s\n", model.c_str());
    break;
  }
  // A wrong signature gives exit status 1 even though everything was printed.
  return signatureOk ? 0 : 1;
}

int _unpack(const char* path, const char* dir) {
  Parsed p;
  if (!_load(path, p)) return 1;
  // An existing directory is accepted, and files already in it are overwritten.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "birdtool: cannot create %s\n", dir);
    return 1;
  }
  for (size_t i = 0; i < p.blocks.size(); i++) {
    const Block& b = p.blocks[i];
    char name[64];
    Bytes contents = b.data;
    if ((b.type == LOADER || b.type == FIRMWARE) && b.data.size() >= 4) {
      // Images are written without their load address, which goes into the name.
      std::snprintf(name, sizeof name, "%02zu-%s-%08X.bin", i, _type_name(b.type), _get32(b.data, 0));
      contents.erase(contents.begin(), contents.begin() + 4);
    } else {
      // Other blocks are written whole, named only by their index and type, for example
      // "03-info.bin".
      std::snprintf(name, sizeof name, "%02zu-%s.bin", i, _type_name(b.type));
    }
    const std::string out = std::string(dir) + "/" + name;
    if (!WriteFile(out, contents)) {
      std::fprintf(stderr, "birdtool: cannot write %s\n", out.c_str());
      return 1;
    }
    std::printf("%s\n", out.c_str());
  }
  return 0;
}

}  // namespace

// An unknown command or a wrong argument count for info or unpack prints the usage and exits with
// 2.
int main(int argc, char** argv) {
  if (argc < 2) return _usage();
  const std::string cmd = argv[1];
  if (cmd == "pack") return _pack(argc - 2, argv + 2);
  if (cmd == "info" && argc == 3) return _info(argv[2]);
  if (cmd == "unpack" && argc == 4) return _unpack(argv[2], argv[3]);
  return _usage();
}
