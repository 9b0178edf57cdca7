// Unix-domain stream sockets as RAII values: a connected stream and a
// listener. Calls block (a stream's reads and writes until its deadline, if
// it has one); interrupted calls are repeated. Copying is deleted: each
// object owns its descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tee/io_error.h"
#include "tee/unique_fd.h"

namespace nolva_utee {

class UnixStream {
 public:
  // Connects to the socket at path.
  static tee_base::IoResult<UnixStream> connect(std::string_view path);

  explicit UnixStream(tee_base::UniqueFd fd) : fd_(std::move(fd)) {}
  UnixStream(UnixStream&&) noexcept = default;
  UnixStream& operator=(UnixStream&&) noexcept = default;

  using Deadline = std::chrono::steady_clock::time_point;

  // Reads what has arrived, at most out.size() bytes, waiting for at least
  // one; 0 at the end of the stream (or for an empty out).
  tee_base::IoResult<size_t> read_some(std::span<uint8_t> out);
  // Fills out whole; an end of stream first is "failed to fill whole buffer".
  tee_base::IoResult<void> read_exact(std::span<uint8_t> out);
  // Writes data whole; a write that takes no bytes is "failed to write whole
  // buffer". A peer that has gone gives a broken-pipe error, never SIGPIPE.
  tee_base::IoResult<void> write_all(std::span<const uint8_t> data);

  // From now on read_some, read_exact and write_all fail with a timed-out
  // error once `deadline` has passed, however the peer trickles its bytes;
  // none: wait for ever.
  void set_deadline(std::optional<Deadline> deadline) { deadline_ = deadline; }

  int fd() const { return fd_.get(); }

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  tee_base::IoResult<void> wait_until_ready(short events) const;

  tee_base::UniqueFd fd_;
  std::optional<Deadline> deadline_;
};

class UnixListener {
 public:
  // Binds a new socket file at path, makes it accessible to its owner only
  // (mode 0600) before any peer can connect, then listens with the system's
  // maximum backlog. An existing file at path makes the bind fail.
  static tee_base::IoResult<UnixListener> bind_owner_only(std::string_view path);

  UnixListener(UnixListener&&) noexcept = default;
  UnixListener& operator=(UnixListener&&) = delete;

  // Waits for the next connection (fails with WouldBlock at once when the
  // listener does not block and none is waiting).
  tee_base::IoResult<UnixStream> accept();
  // Makes accept() return at once when no connection is waiting.
  tee_base::IoResult<void> set_nonblocking();

  int fd() const { return fd_.get(); }

 private:
  explicit UnixListener(tee_base::UniqueFd fd) : fd_(std::move(fd)) {}

  tee_base::UniqueFd fd_;
};

}  // namespace nolva_utee
