#include "tee/fatal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "tee/console.h"

namespace tee_base {

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

void fatal(std::string_view message) {
  eprint_line(message);
  if (on_main_thread()) {
    std::fflush(stdout);
    _exit(kFatalExitStatus);
  }
  // Ends only this thread; glibc unwinds its stack so destructors run.
  pthread_exit(nullptr);
}

}  // namespace tee_base
