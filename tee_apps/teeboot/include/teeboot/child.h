// Starting the image's programs and waiting for them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tee/io_error.h"
#include "teeboot/exit_status.h"

namespace teeboot {

// A started child process. The handle only names the process: dropping it
// neither signals nor waits for the child, which goes on running.
class Child {
 public:
  // Runs the program at path with path as argument zero and no other
  // argument, in this process's environment and working directory, standard
  // input read from "/dev/null", standard output and error inherited, no
  // signal blocked and SIGPIPE at its default action. A program that cannot
  // be executed (missing, not permitted, wrong format) is an error returned
  // here, not a child that fails later.
  static tee_base::IoResult<Child> start(const std::string& path);

  pid_t pid() const { return pid_; }

  // Blocks, without a time-out, until this child ends. Call it once.
  tee_base::IoResult<ExitStatus> wait() const;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_;
};

// Starts the program at path and reports it on standard output:
// "tee_init: spawned PATH", or "tee_init: failed to spawn PATH: ERROR" and
// nothing returned.
std::optional<Child> spawn_app(const std::string& path);

}  // namespace teeboot
