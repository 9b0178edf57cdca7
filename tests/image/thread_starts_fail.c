/*
 * A preloadable library for the daemon fault tests: while the file named by
 * TEE_FAIL_THREAD_STARTS exists, pthread_create fails with EAGAIN on every
 * thread but the main one, so a server thread cannot start a thread for a
 * connection. Without the file (or the variable) threads start as usual.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int create_fn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const char* flag = getenv("TEE_FAIL_THREAD_STARTS");
  if (flag != NULL && syscall(SYS_gettid) != getpid() && access(flag, F_OK) == 0) return EAGAIN;
  create_fn* real = (create_fn*)dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
