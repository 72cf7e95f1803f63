// Runs a GoogleTest test inside the USB emulation.
//
// USBEMU_RUN_EMULATED() at the top of a test: inside the emulation it does
// nothing. Outside, it re-runs just this test under umockdev-wrapper (the
// child's output joins ours, its failure fails this test) and returns, or
// skips the test when umockdev-wrapper is not installed.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/usbemu/usbemu.h"

extern char** environ;

namespace usbemu {

// Exit status of this test run again under the wrapper, or -1.
inline int RerunUnderWrapper() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string wrapper = WrapperPath();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  // The preloaded emulation comes before a sanitizer runtime in the library
  // list; that order is fine for these tests.
  std::vector<std::string> env;
  bool asanSeen = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      v += ":verify_asan_link_order=0";
      asanSeen = true;
    }
    env.push_back(v);
  }
  if (!asanSeen) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(wrapper.c_str()), self, const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, wrapper.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace usbemu

#define USBEMU_RUN_EMULATED()                                                               \
  do {                                                                                      \
    if (!::usbemu::Active()) {                                                              \
      if (::usbemu::WrapperPath().empty()) GTEST_SKIP() << "umockdev-wrapper is not installed"; \
      EXPECT_EQ(::usbemu::RerunUnderWrapper(), 0) << "failed under umockdev-wrapper";      \
      return;                                                                               \
    }                                                                                       \
  } while (0)
