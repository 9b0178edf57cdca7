/*
 * A preloadable library for the gantrel start-up tests: pthread_create works
 * on the main thread only and fails with EAGAIN on every other thread, so a
 * program's own threads start but none of them can start another.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int create_fn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (syscall(SYS_gettid) != getpid()) return EAGAIN;
  create_fn* real = (create_fn*)dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
