// Runs a GoogleTest test inside the USB emulation.
//
// USBEMU_RUN_EMULATED() at the top of a test: inside the emulation it does
// nothing. Outside, it re-runs just this test under umockdev-wrapper (the
// child's output joins ours, its failure fails this test) and returns, or
// skips the test when umockdev-wrapper is not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "sim/usbemu/usbemu.h"
#include "testing/process.h"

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
  const char* asan = std::getenv("ASAN_OPTIONS");
  qvtest::LaunchOptions options;
  options.out = qvtest::Sink::Inherit();
  options.null_input = false;
  options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                 "verify_asan_link_order=0"};
  try {
    qvtest::Process child({wrapper, self, filter}, options);
    child.wait();
    const int status = child.ended().status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception&) {
    return -1;
  }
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
