/*
 * A preloadable library for the fault tests of the TAs and of the image's
 * daemon: pthread_create fails with EAGAIN while the file named by
 * TEE_TEST_NO_THREADS_FILE exists, so a test can make a session's or a
 * connection's thread fail to start and then let the next start.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int create_fn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const char* flag = getenv("TEE_TEST_NO_THREADS_FILE");
  if (flag != NULL && access(flag, F_OK) == 0) return EAGAIN;
  create_fn* real = (create_fn*)dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
