// Starting a program under test as a child process: standard input from
// /dev/null, standard output and standard error on pipes of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ta_test {

struct SpawnedChild {
  pid_t pid = -1;  // -1 when the program could not be started
  int out = -1;    // the reading end of its standard output
  int err = -1;    // the reading end of its standard error
};

// Starts argv[0], a path, with this process's environment, where each
// NAME=value of `environment` replaces or adds a setting. On failure no pipe
// is left open.
SpawnedChild spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

}  // namespace ta_test
