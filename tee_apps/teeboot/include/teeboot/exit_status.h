// How a child process ended, in the words teeboot reports it with.
#pragma once

#include <string>
#include <string_view>

namespace teeboot {

// The Linux name of signals 1 to 31 ("SIGKILL" for 9); empty for any other number.
std::string_view signal_name(int signal);

// A child's end as waitpid() reports it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  int raw() const { return raw_; }
  // "exit status: N", or "signal: N (NAME)" with " (core dumped)" when the
  // kernel wrote a core; the name is left out for signals above 31.
  std::string to_string() const;

 private:
  int raw_;
};

}  // namespace teeboot
