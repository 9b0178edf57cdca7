/*
 * Builds whole-buffer reads and writes on stream calls that may move fewer bytes, and implements
 * those calls for a file descriptor. The loops reduce I/O error kinds to the transport's smaller
 * error set and stop at the first error, interruption included.
 */
#include "pellis/io.h"

#include <sys/socket.h>
#include <unistd.h>

namespace pellis::io {

Result<void> Read::read_exact(std::span<std::uint8_t> buffer) {
  // An empty buffer succeeds without a read call, as for a packet with no payload.
  while (!buffer.empty()) {
    auto n = read(buffer);
    if (!n) {
      switch (n.error().kind()) {
        case tee_base::IoErrorKind::Interrupted: return tee_base::err(Error::Interrupted);
        case tee_base::IoErrorKind::UnexpectedEof: return tee_base::err(Error::UnexpectedEof);
        default: return tee_base::err(Error::Other);
      }
    }
    // Zero bytes mean end of stream; looping on would never finish.
    if (*n == 0) return tee_base::err(Error::UnexpectedEof);
    buffer = buffer.subspan(*n);
  }
  return {};
}

Result<void> Write::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      switch (n.error().kind()) {
        case tee_base::IoErrorKind::WriteZero: return tee_base::err(Error::WriteZero);
        case tee_base::IoErrorKind::Interrupted: return tee_base::err(Error::Interrupted);
        default: return tee_base::err(Error::Other);
      }
    }
    if (*n == 0) return tee_base::err(Error::WriteZero);
    data = data.subspan(*n);
  }
  return {};
}

tee_base::IoResult<std::size_t> FdStream::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) return tee_base::err(tee_base::IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

tee_base::IoResult<std::size_t> FdStream::write(std::span<const std::uint8_t> data) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
  ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return tee_base::err(tee_base::IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

}  // namespace pellis::io
