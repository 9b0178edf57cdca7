// Unix-domain stream sockets as RAII values: a connected stream and a
// listener. Every call blocks without time-out; interrupted calls are
// repeated. Copying is deleted: each object owns its descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tee/io_error.h"

namespace nolva_utee {

class UnixStream {
 public:
  // Connects to the socket at path.
  static tee_base::IoResult<UnixStream> connect(std::string_view path);

  explicit UnixStream(int fd) : fd_(fd) {}
  UnixStream(UnixStream&& other) noexcept : fd_(other.release()) {}
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream();

  // Fills out whole; an end of stream first is "failed to fill whole buffer".
  tee_base::IoResult<void> read_exact(std::span<uint8_t> out);
  // Writes data whole; a write that takes no bytes is "failed to write whole
  // buffer". A peer that has gone gives a broken-pipe error, never SIGPIPE.
  tee_base::IoResult<void> write_all(std::span<const uint8_t> data);

  int fd() const { return fd_; }

 private:
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int fd_;
};

class UnixListener {
 public:
  // Binds a new socket file at path, makes it accessible to its owner only
  // (mode 0600) before any peer can connect, then listens with the system's
  // maximum backlog. An existing file at path makes the bind fail.
  static tee_base::IoResult<UnixListener> bind_owner_only(std::string_view path);

  UnixListener(UnixListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  UnixListener& operator=(UnixListener&&) = delete;
  ~UnixListener();

  // Waits for the next connection.
  tee_base::IoResult<UnixStream> accept();

 private:
  explicit UnixListener(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace nolva_utee
