// The boot ROM simulators against clients written elsewhere: lpc21isp for the
// LPC ISP ROM, imx_uart (imx-usb-loader) for the i.MX serial download ROM.
// Each test starts the simulator on a pseudo-terminal of its own, runs the
// client with a time limit and ends the simulator by its pid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/noise.h"
#include "testing/process.h"

using ::testing::HasSubstr;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The clients as Debian installs them.
std::string Client(const char* name) { return std::string("/usr/bin/") + name; }
bool Installed(const char* name) { return access(Client(name).c_str(), X_OK) == 0; }

// A simulator program; its pseudo-terminal from the "pty PATH" first line.
struct Rom {
  explicit Rom(const std::vector<std::string>& argv) : program(argv) {}
  std::string pty() const { return program.first_line().substr(4); }
  qvtest::Program program;
};

qvtest::RunResult RunClient(const std::vector<std::string>& argv) {
  qvtest::RunOptions options;
  options.merge_stderr = true;
  options.timeout_ms = 30000;
  return qvtest::run(argv, options);
}

// lpc21isp ------------------------------------------------------------------

class Lpc21isp : public testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("lpc21isp")) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
  }
  qvtest::TempDir work;
};

TEST_F(Lpc21isp, DetectsThePart) {
  WriteFile(work / "fw.bin", qvtest::Noise(256, 5));
  Rom rom({qvtest::program("lpcisp_sim")});
  const auto r = RunClient({Client("lpc21isp"), "-detectonly", "-debug3", "-bin", work / "fw.bin", rom.pty(), "115200", "14746"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("LPC1769"));
}

// Spans sector 0, two 4 KB sectors and part of a fourth, so every sector is
// compared after its copy; sector 0 goes last with the vector checksum the
// client puts at 0x1C.
TEST_F(Lpc21isp, FlashesAndVerifies) {
  const std::string image = qvtest::Noise(13000, 1);
  WriteFile(work / "fw.bin", image);
  Rom rom({qvtest::program("lpcisp_sim"), "--flash-out", work / "flash.bin", "--events", work / "events"});
  const auto r = RunClient({Client("lpc21isp"), "-bin", "-verify", "-debug3", work / "fw.bin", rom.pty(), "115200", "14746"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Verified correct"));
  rom.program.stop();
  const std::string flash = ReadFile(work / "flash.bin");
  ASSERT_GE(flash.size(), image.size());
  EXPECT_EQ(flash.substr(0, 0x1C), image.substr(0, 0x1C));
  EXPECT_EQ(flash.substr(0x20, image.size() - 0x20), image.substr(0x20));
  EXPECT_THAT(ReadFile(work / "events"), HasSubstr("go 0x00000000"));
}

// imx_uart --------------------------------------------------------------------

constexpr uint32_t kLoad = 0x00907000;
constexpr uint32_t kDcdTarget = 0x00930000;

// The transfer set-up of an i.MX6 on HID-style reports (1024-byte packets,
// DCD at 0x910000, two RAM areas), then the given work items.
std::string Config(const std::string& items) {
  return "sim_mx6\nhid,1024,0x910000,0x10000000,1G,0x00900000,0x40000\n" + items;
}

void Le32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Be32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A bootable image loaded at kLoad: image vector table, boot data, and a DCD
// writing two words at kDcdTarget.
std::string ImageWithDcd() {
  std::string b = qvtest::Noise(4096, 2);
  const std::string ivt("\xD1\x00\x20\x40", 4);
  b.replace(0, 4, ivt);
  Le32(b, 4, kLoad + 0x100);  // entry
  Le32(b, 8, 0);
  Le32(b, 12, kLoad + 0x40);  // DCD
  Le32(b, 16, kLoad + 0x20);  // boot data
  Le32(b, 20, kLoad);         // self
  Le32(b, 24, 0);
  Le32(b, 28, 0);
  Le32(b, 0x20, kLoad);
  Le32(b, 0x24, 4096);
  Le32(b, 0x28, 0);
  b.replace(0x40, 8, std::string("\xD2\x00\x18\x40\xCC\x00\x14\x04", 8));
  Be32(b, 0x48, kDcdTarget);
  Be32(b, 0x4C, 0x11223344);
  Be32(b, 0x50, kDcdTarget + 4);
  Be32(b, 0x54, 0x55667788);
  return b;
}

class ImxUart : public testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("imx_uart")) GTEST_SKIP() << "imx_uart is not installed (Debian package imx-usb-loader)";
  }
  qvtest::RunResult Run(const Rom& rom, bool associate, const std::vector<std::string>& extra = {}) {
    // The client opens the files of its work items from its working
    // directory: run it in the test's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.path().string(),
                                     Client("imx_uart")};
    if (!associate) argv.push_back("-N");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {rom.pty(), work / "sim.conf"});
    return RunClient(argv);
  }
  qvtest::TempDir work;
};

// With the association (the client's default) and without it (-N), a load
// read back by the client matches the file.
TEST_F(ImxUart, LoadsAndVerifies) {
  for (bool associate : {true, false}) {
    SCOPED_TRACE(associate ? "associated" : "-N");
    const std::string image = qvtest::Noise(3000, associate ? 3 : 4);
    WriteFile(work / "fw.bin", image);
    WriteFile(work / "sim.conf", Config("fw.bin:load 0x00907000\n"));
    Rom rom({qvtest::program("imxsdp_sim"), "--save", work / "saved.bin"});
    const auto r = Run(rom, associate, {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Verify success"));
    rom.program.stop();
    EXPECT_EQ(ReadFile(work / "saved.bin"), image);
  }
}

// The DCD of an image runs in the ROM; the client reads the words it wrote
// and changes one with a register write.
TEST_F(ImxUart, RunsDcdAndRegisterAccess) {
  WriteFile(work / "img.imx", ImageWithDcd());
  WriteFile(work / "sim.conf", Config("img.imx:dcd\n:read,00930000\n:modify,00930004,ff00,a5\n:read,00930004\n"));
  Rom rom({qvtest::program("imxsdp_sim")});
  const auto r = Run(rom, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("status 0x128a8a12"));
  EXPECT_THAT(r.out, HasSubstr("*930000 is 11223344"));
  EXPECT_THAT(r.out, HasSubstr("*930004 is 556600ad"));
}

}  // namespace
