#include "process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace teeboot::detail {
namespace {

// Owns one posix_spawn object from its successful init to its destroy.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : init_error_(Init(&object_)) {}
  ~SpawnObject() {
    if (init_error_ == 0) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  // 0, or the errno value of the failed init (the object is then unusable).
  int init_error() const { return init_error_; }
  T* get() { return &object_; }

 private:
  T object_{};
  int init_error_;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child's signal state: nothing blocked, and SIGPIPE (which this
// process ignores) back at its default action.
int set_child_signals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(attr, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(attr, &defaults)) return rc;
  return posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

// glibc's posix_spawn runs the child on a vfork-style clone and hands a
// failure of the file actions or of the exec back as its return value, so a
// program that cannot be executed is known here, and glibc reaps the failed
// child itself.
int spawn_process(const char* path, pid_t* pid) {
  SpawnFileActions actions;
  if (actions.init_error()) return actions.init_error();
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                O_RDONLY, 0))
    return rc;
  SpawnAttributes attr;
  if (attr.init_error()) return attr.init_error();
  if (int rc = set_child_signals(attr.get())) return rc;

  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  return posix_spawn(pid, path, actions.get(), attr.get(), argv, environ);
}

}  // namespace teeboot::detail
