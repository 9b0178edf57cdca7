// The operating-system side of starting a child: posix_spawn and its
// attribute and file-action objects stay in this one file.
#pragma once

#include <sys/types.h>

namespace teeboot::detail {

// Runs the program at path as Child::start describes. Returns 0 with the
// child's id in *pid, or the errno value of the failed start.
int spawn_process(const char* path, pid_t* pid);

}  // namespace teeboot::detail
