/*
 * Decodes the raw waitpid() status into report text, taking signal names from a table.
 */
#include "teeboot/exit_status.h"

#include <sys/wait.h>

#include <array>

#include <fmt/format.h>

namespace teeboot {
namespace {

// Signal n sits at index n - 1, so the order must stay that of the Linux numbers: SIGKILL, 9, is
// at index 8.
constexpr std::array<std::string_view, 31> kSignalNames = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
};

}  // namespace

std::string_view signal_name(int signal) {
  if (signal < 1 || signal > static_cast<int>(kSignalNames.size())) return {};
  return kSignalNames[static_cast<size_t>(signal - 1)];
}

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw_)) return fmt::format("exit status: {}", WEXITSTATUS(raw_));
  // waitpid() without WUNTRACED reports only exits and deaths by signal.
  int signal = WTERMSIG(raw_);
  std::string_view name = signal_name(signal);
  std::string text = name.empty() ? fmt::format("signal: {}", signal)
                                  : fmt::format("signal: {} ({})", signal, name);
  // The core flag is a bit beside the signal number: raw 139 is 128 + 11 and gives "signal: 11
  // (SIGSEGV) (core dumped)".
  if (WCOREDUMP(raw_)) text += " (core dumped)";
  return text;
}

}  // namespace teeboot
