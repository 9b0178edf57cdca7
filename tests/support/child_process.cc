/*
 * Builds the argument and environment strings first, then spawns the program with its output wired
 * to two pipes. The parent closes its writing ends afterwards, so that reads reach end of file
 * once the child's side is closed.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace ta_test {

SpawnedChild spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  std::vector<std::string> settings;
  for (char** e = environ; *e != nullptr; ++e) settings.emplace_back(*e);
  for (const auto& extra : environment) {
    // The "=" stays in the prefix, so "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1" alone.
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(settings, [&](const std::string& e) { return e.starts_with(name); });
    settings.push_back(extra);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> args_p, env_p;
  // These pointers refer into the strings of args and settings, which must not change before the
  // spawn.
  for (auto& a : args) args_p.push_back(a.data());
  args_p.push_back(nullptr);
  for (auto& e : settings) env_p.push_back(e.data());
  env_p.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off the copies, while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, args_p[0], &actions, nullptr, args_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  return {pid, out[0], err[0]};
}

}  // namespace ta_test
