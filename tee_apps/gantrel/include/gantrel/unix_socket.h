// Unix-domain stream sockets as gantrel uses them: the registration listener
// and one connection per relayed request to a TA. Every call blocks and none
// has a time-out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "tee/io_error.h"

namespace gantrel {

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// socket, bind to path, chmod(path, mode), listen with the system's maximum
// backlog. No peer can connect before the mode is set: a bound socket that
// does not listen yet refuses connections.
tee::IoResult<Fd> unix_listen(std::string_view path, mode_t mode);
// One accepted connection (interrupted accepts are repeated).
tee::IoResult<Fd> unix_accept(const Fd& listener);
tee::IoResult<Fd> unix_connect(std::string_view path);

// One read of at most buffer.size() bytes, not repeated, an interrupted read
// included; 0 at the end of the stream.
tee::IoResult<size_t> read_once(const Fd& fd, std::span<uint8_t> buffer);
// Fills buffer; interrupted reads are repeated and an end of stream before the
// end is the error "failed to fill whole buffer".
tee::IoResult<void> read_exact(const Fd& fd, std::span<uint8_t> buffer);
// Writes every byte; interrupted writes are repeated.
tee::IoResult<void> write_all(const Fd& fd, std::span<const uint8_t> bytes);

}  // namespace gantrel
