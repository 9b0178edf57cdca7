/*
 * Wraps blocking Unix-domain stream sockets in objects that close their descriptor when destroyed.
 * connect and bind_owner_only build an address, open a socket under an FdGuard and hand the
 * descriptor over only after the last system call has succeeded; accept makes a stream from each
 * new connection. A descriptor of -1 means that the object owns nothing, which is how moves and
 * releases prevent a second close.
 */
#include "nolva_utee/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nolva_utee {
namespace {

tee_base::IoResult<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, as one byte must remain for the terminating zero that chmod in
  // bind_owner_only relies on. With Linux's 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) {
    return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::InvalidInput,
                                               "path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

const sockaddr* as_sockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

tee_base::IoResult<int> new_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tee_base::err(tee_base::IoError::last_os_error());
  return fd;
}

// Closes fd unless released; keeps the error paths below short.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

tee_base::IoResult<UnixStream> UnixStream::connect(std::string_view path) {
  TEE_TRY_ASSIGN(sockaddr_un address, unix_address(path));
  TEE_TRY_ASSIGN(int raw, new_stream_socket());
  FdGuard fd(raw);
  int rc;
  do {
    rc = ::connect(fd.get(), as_sockaddr(address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tee_base::err(tee_base::IoError::last_os_error());
  // On an earlier return the guard closes the socket; without the release here, guard and stream
  // would both close it.
  return UnixStream(fd.release());
}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UnixStream::~UnixStream() {
  if (fd_ >= 0) ::close(fd_);
}

// A read may return fewer bytes than asked: 4 bytes arriving as 1 and 3 take done from 0 to 1 to
// 4. After an error, bytes already read are gone from the stream, so the call cannot simply be
// repeated.
tee_base::IoResult<void> UnixStream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tee_base::err(tee_base::IoError::last_os_error());
    }
    if (n == 0) {
      return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::UnexpectedEof,
                                                 "failed to fill whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

tee_base::IoResult<void> UnixStream::write_all(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tee_base::err(tee_base::IoError::last_os_error());
    }
    if (n == 0) {
      return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::WriteZero,
                                                 "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

tee_base::IoResult<UnixListener> UnixListener::bind_owner_only(std::string_view path) {
  TEE_TRY_ASSIGN(sockaddr_un address, unix_address(path));
  TEE_TRY_ASSIGN(int raw, new_stream_socket());
  FdGuard fd(raw);
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  // No peer can connect before listen(), so the file is never open to others.
  if (::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  return UnixListener(fd.release());
}

// Closes the descriptor only. The socket file stays, so listen_for_requests unlinks it before the
// next bind.
UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

tee_base::IoResult<UnixStream> UnixListener::accept() {
  for (;;) {
    // accept4 sets close-on-exec in the same step, so a concurrent fork and exec cannot inherit
    // the descriptor in between.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UnixStream(fd);
    if (errno != EINTR) return tee_base::err(tee_base::IoError::last_os_error());
  }
}

}  // namespace nolva_utee
