#include "pellis/io.h"

#include <sys/socket.h>
#include <unistd.h>

namespace pellis::io {

Result<void> Read::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = read(buffer);
    if (!n) {
      switch (n.error().kind()) {
        case tee::IoErrorKind::Interrupted: return tee::err(Error::Interrupted);
        case tee::IoErrorKind::UnexpectedEof: return tee::err(Error::UnexpectedEof);
        default: return tee::err(Error::Other);
      }
    }
    if (*n == 0) return tee::err(Error::UnexpectedEof);
    buffer = buffer.subspan(*n);
  }
  return {};
}

Result<void> Write::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      switch (n.error().kind()) {
        case tee::IoErrorKind::WriteZero: return tee::err(Error::WriteZero);
        case tee::IoErrorKind::Interrupted: return tee::err(Error::Interrupted);
        default: return tee::err(Error::Other);
      }
    }
    if (*n == 0) return tee::err(Error::WriteZero);
    data = data.subspan(*n);
  }
  return {};
}

tee::IoResult<std::size_t> FdStream::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) return tee::err(tee::IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

tee::IoResult<std::size_t> FdStream::write(std::span<const std::uint8_t> data) {
  ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return tee::err(tee::IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

}  // namespace pellis::io
