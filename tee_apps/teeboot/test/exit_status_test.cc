#include "teeboot/exit_status.h"

#include <sys/wait.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace teeboot {
namespace {

constexpr int kCoreFlag = 0x80;

TEST(ExitStatusTest, Texts) {
  struct Case {
    int raw;
    const char* text;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(101, 0), "exit status: 101"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {SIGHUP, "signal: 1 (SIGHUP)"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSTKFLT, "signal: 16 (SIGSTKFLT)"},
      {SIGSYS, "signal: 31 (SIGSYS)"},
      {SIGSEGV | kCoreFlag, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | kCoreFlag, "signal: 6 (SIGABRT) (core dumped)"},
      // Real-time signals have no name of their own here.
      {32, "signal: 32"},
      {64, "signal: 64"},
      {34 | kCoreFlag, "signal: 34 (core dumped)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitStatus(c.raw).to_string(), c.text) << "raw status " << c.raw;
  }
}

// The C library's own abbreviations are an independent list of the names.
TEST(ExitStatusTest, SignalNamesMatchTheCLibrary) {
  for (int signal = 1; signal <= 31; ++signal) {
    // glibc names 29 by its alias POLL; on Linux SIGIO is the same signal.
    const char* abbreviation = signal == SIGIO ? "IO" : sigabbrev_np(signal);
    ASSERT_NE(abbreviation, nullptr) << signal;
    EXPECT_EQ(signal_name(signal), std::string("SIG") + abbreviation) << signal;
  }
  for (int signal : {0, -1, 32, 64, 65}) EXPECT_EQ(signal_name(signal), "") << signal;
}

}  // namespace
}  // namespace teeboot
