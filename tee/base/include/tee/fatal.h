// Fatal errors: the message is written to standard error; on the main thread
// the process then ends with exit status 101, on any other thread only that
// thread ends (its stack is unwound, so what it owns is released and channels
// it held report the end to their peers).
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tee_base {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// True on the process's main thread.
bool on_main_thread();

}  // namespace tee_base
