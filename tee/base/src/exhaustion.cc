#include "tee/exhaustion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tee_base {

bool out_of_descriptors(const IoError& error) {
  return error.raw_os_error() == EMFILE || error.raw_os_error() == ENFILE;
}

void pause_if_exhausted(const IoError& error) {
  switch (error.raw_os_error()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:  // pthread_create: no thread to be had
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
    default:
      break;
  }
}

void SpareDescriptor::take() {
  if (!fd_) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace tee_base
