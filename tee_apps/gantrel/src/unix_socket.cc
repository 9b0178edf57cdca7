/*
 * Opens, accepts and connects Unix stream sockets, holding descriptors in Fd and reporting
 * failures as IoError. Listening and connecting both build the address first, so a path that is
 * too long fails before a socket is made. read_exact and write_all repeat until the whole span is
 * done, while read_once makes a single call.
 */
#include "gantrel/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gantrel {
namespace {

tee::IoResult<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Using >= keeps room for the final zero: with Linux's 108-byte sun_path, 107 characters fit and
  // 108 are refused. The zero itself comes from the zeroed address.
  if (path.size() >= sizeof address.sun_path) {
    return tee::err(tee::IoError::with_message(tee::IoErrorKind::InvalidInput,
                                               "path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

tee::IoResult<Fd> unix_socket() {
  // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec.
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return tee::err(tee::IoError::last_os_error());
  return fd;
}

sockaddr* as_sockaddr(sockaddr_un& address) { return reinterpret_cast<sockaddr*>(&address); }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then store -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives the descriptor up without closing it, so the caller must now close it.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  // 0 is a valid descriptor; only negative values mean empty. Storing -1 afterwards keeps a second
  // reset from closing a reused number.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

tee::IoResult<Fd> unix_listen(std::string_view path, mode_t mode) {
  TEE_TRY_ASSIGN(sockaddr_un address, unix_address(path));
  TEE_TRY_ASSIGN(Fd fd, unix_socket());
  // bind creates the socket file and fails if the path already exists, so a leftover file must be
  // removed before this call.
  if (bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return tee::err(tee::IoError::last_os_error());
  }
  // Done before listen, so that no client can connect while the file still has the mode bind gave
  // it. It uses the copy in address because a string_view need not end in a zero.
  if (chmod(address.sun_path, mode) != 0) return tee::err(tee::IoError::last_os_error());
  if (listen(fd.get(), SOMAXCONN) != 0) return tee::err(tee::IoError::last_os_error());
  return fd;
}

tee::IoResult<Fd> unix_accept(const Fd& listener) {
  for (;;) {
    int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return tee::err(tee::IoError::last_os_error());
  }
}

tee::IoResult<Fd> unix_connect(std::string_view path) {
  TEE_TRY_ASSIGN(sockaddr_un address, unix_address(path));
  TEE_TRY_ASSIGN(Fd fd, unix_socket());
  if (connect(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return tee::err(tee::IoError::last_os_error());
  }
  return fd;
}

tee::IoResult<size_t> read_once(const Fd& fd, std::span<uint8_t> buffer) {
  // A result of 0 means end of stream, or an empty buffer. An interrupted call is returned as an
  // error, unlike in read_exact.
  ssize_t n = read(fd.get(), buffer.data(), buffer.size());
  if (n < 0) return tee::err(tee::IoError::last_os_error());
  return static_cast<size_t>(n);
}

tee::IoResult<void> read_exact(const Fd& fd, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = read(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tee::err(tee::IoError::last_os_error());
    }
    // The peer closed too early: if 8 bytes are wanted and 5 arrive before the end, the call fails
    // though those 5 are in the buffer.
    if (n == 0) {
      return tee::err(tee::IoError::with_message(tee::IoErrorKind::UnexpectedEof,
                                                 "failed to fill whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

tee::IoResult<void> write_all(const Fd& fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tee::err(tee::IoError::last_os_error());
    }
    // Treated as an error because a write that makes no progress would repeat forever.
    if (n == 0) {
      return tee::err(tee::IoError::with_message(tee::IoErrorKind::WriteZero,
                                                 "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace gantrel
