/*
 * Duplicates a descriptor at the lowest free number from 0 up.
 */
#include "posix_fd.h"

#include <fcntl.h>

namespace halvo::posix_fd {

int dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace halvo::posix_fd
