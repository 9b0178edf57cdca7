// The operating-system side of starting a child. Kept apart from the tee
// headers: with _GNU_SOURCE, <fcntl.h> declares the tee(2) system call, whose
// name clashes with namespace tee in any file that sees both.
#pragma once

#include <sys/types.h>

namespace teeboot::detail {

// Runs the program at path as Child::start describes. Returns 0 with the
// child's id in *pid, or the errno value of the failed start.
int spawn_process(const char* path, pid_t* pid);

}  // namespace teeboot::detail
