/*
 * A preloadable library for the crash tests of the key stores: the process
 * kills itself with SIGKILL right before its Nth storage step, N taken from
 * TEE_TEST_KILL_AT_STEP. A storage step is a call of mkdir, openat, write,
 * fsync, renameat, linkat or unlinkat on a path (or through a descriptor)
 * under TEE_TEST_STORAGE_ROOT. Killing before each step in turn, and once
 * after the last, tries every instant at which a crash can stop a change.
 * TEE_TEST_STEP_LOG, if set, names a file that gets one line per step.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long steps_taken;

static int under_root(const char* path) {
  const char* root = getenv("TEE_TEST_STORAGE_ROOT");
  if (root == NULL || path == NULL) return 0;
  const size_t n = strlen(root);
  return strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fd_under_root(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return under_root(target);
}

static int at_under_root(int dirfd, const char* path) {
  if (path != NULL && path[0] == '/') return under_root(path);
  return dirfd != AT_FDCWD && fd_under_root(dirfd);
}

static void step(const char* what, int counts) {
  if (!counts) return;
  ++steps_taken;
  const char* log = getenv("TEE_TEST_STEP_LOG");
  if (log != NULL) {
    char line[64];
    const int len = snprintf(line, sizeof line, "%ld %s\n", steps_taken, what);
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!syscall(SYS_write, fd, line, (size_t)len);
      syscall(SYS_close, fd);
    }
  }
  const char* at = getenv("TEE_TEST_KILL_AT_STEP");
  if (at != NULL && atol(at) == steps_taken) raise(SIGKILL);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int mkdir(const char* path, mode_t mode) {
  step("mkdir", under_root(path));
  return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  step("openat", at_under_root(dirfd, path));
  return REAL("openat", int (*)(int, const char*, int, ...))(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  step("write", fd > 2 && fd_under_root(fd));
  return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, data, size);
}

int fsync(int fd) {
  step("fsync", fd_under_root(fd));
  return REAL("fsync", int (*)(int))(fd);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  step("renameat", at_under_root(newdirfd, newpath));
  return REAL("renameat", int (*)(int, const char*, int, const char*))(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  step("linkat", at_under_root(newdirfd, newpath));
  return REAL("linkat", int (*)(int, const char*, int, const char*, int))(olddirfd, oldpath, newdirfd, newpath,
                                                                         flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  step("unlinkat", at_under_root(dirfd, path));
  return REAL("unlinkat", int (*)(int, const char*, int))(dirfd, path, flags);
}
