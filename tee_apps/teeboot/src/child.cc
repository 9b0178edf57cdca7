/*
 * Turns the errno values of the spawn helper and of waitpid() into IoResult errors, and reports on
 * the console whether a program started.
 */
#include "teeboot/child.h"

#include <sys/wait.h>

#include <cerrno>

#include "process_spawn.h"
#include "tee/console.h"

namespace teeboot {

tee_base::IoResult<Child> Child::start(const std::string& path) {
  pid_t pid = 0;
  if (int rc = detail::spawn_process(path.c_str(), &pid)) return tee_base::err(tee_base::IoError::from_errno(rc));
  return Child(pid);
}

tee_base::IoResult<ExitStatus> Child::wait() const {
  int status = 0;
  // A handled signal can interrupt waitpid() with EINTR while the child still runs, so the wait
  // begins again.
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return tee_base::err(tee_base::IoError::last_os_error());
  }
  return ExitStatus(status);
}

std::optional<Child> spawn_app(const std::string& path) {
  tee_base::IoResult<Child> child = Child::start(path);
  if (!child) {
    tee_base::println("tee_init: failed to spawn {}: {}", path, child.error().to_string());
    return std::nullopt;
  }
  tee_base::println("tee_init: spawned {}", path);
  return *child;
}

}  // namespace teeboot
