#include "nolva_utee/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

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

tee_base::IoResult<tee_base::UniqueFd> new_stream_socket() {
  tee_base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tee_base::err(tee_base::IoError::last_os_error());
  return fd;
}

}  // namespace

tee_base::IoResult<UnixStream> UnixStream::connect(std::string_view path) {
  TEE_TRY_ASSIGN(sockaddr_un address, unix_address(path));
  TEE_TRY_ASSIGN(tee_base::UniqueFd fd, new_stream_socket());
  int rc;
  do {
    rc = ::connect(fd.get(), as_sockaddr(address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tee_base::err(tee_base::IoError::last_os_error());
  return UnixStream(std::move(fd));
}

tee_base::IoResult<void> UnixStream::wait_until_ready(short events) const {
  if (!deadline_) return {};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::TimedOut,
                                                           "the connection's time limit has passed"));
    }
    pollfd ready{fd_.get(), events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return {};  // ready, or an error or hang-up that the call itself reports
    if (n < 0 && errno != EINTR) return tee_base::err(tee_base::IoError::last_os_error());
  }
}

tee_base::IoResult<size_t> UnixStream::read_some(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    TEE_TRY(wait_until_ready(POLLIN));
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tee_base::err(tee_base::IoError::last_os_error());
  }
}

tee_base::IoResult<void> UnixStream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    TEE_TRY_ASSIGN(const size_t n, read_some(out.subspan(done)));
    if (n == 0) {
      return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::UnexpectedEof,
                                                 "failed to fill whole buffer"));
    }
    done += n;
  }
  return {};
}

tee_base::IoResult<void> UnixStream::write_all(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    TEE_TRY(wait_until_ready(POLLOUT));
    // Without waiting, so the deadline also holds for a peer that reads slowly.
    const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, flags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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
  TEE_TRY_ASSIGN(tee_base::UniqueFd fd, new_stream_socket());
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  // No peer can connect before listen(), so the file is never open to others.
  if (::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  return UnixListener(std::move(fd));
}

tee_base::IoResult<void> UnixListener::set_nonblocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  return {};
}

tee_base::IoResult<UnixStream> UnixListener::accept() {
  for (;;) {
    tee_base::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return UnixStream(std::move(fd));
    if (errno != EINTR) return tee_base::err(tee_base::IoError::last_os_error());
  }
}

}  // namespace nolva_utee
