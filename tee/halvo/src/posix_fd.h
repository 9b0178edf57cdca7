// Descriptor calls that need <fcntl.h>. That header declares the C function
// tee(), which clashes with our namespace tee, so it is kept to posix_fd.cc,
// and this header includes nothing of ours.
#pragma once

namespace halvo::posix_fd {

// fcntl(fd, F_DUPFD_CLOEXEC, 0): a close-on-exec duplicate, or -1 with errno.
int dup_cloexec(int fd);

}  // namespace halvo::posix_fd
