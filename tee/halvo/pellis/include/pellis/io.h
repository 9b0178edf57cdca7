// The streams the transport runs on: a connected byte stream offers one read
// and one write call at a time (Stream); read_exact and write_all build whole
// transfers on them and reduce I/O errors to the packet library's kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pellis/error.h"
#include "tee/io_error.h"
#include "tee/unique_fd.h"

namespace pellis::io {

class Read {
 public:
  virtual ~Read() = default;
  // One read call: the count placed at the start of buffer (0 = end of
  // stream), or the stream's I/O error. Blocks; no time-out.
  virtual tee_base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

  // Fills the whole buffer, one read call at a time. A failed read ends it
  // (Interrupted, UnexpectedEof or Other after the I/O error's kind; an
  // interrupted read is not repeated), as does a read of 0 bytes
  // (UnexpectedEof). An empty buffer succeeds without a read.
  Result<void> read_exact(std::span<std::uint8_t> buffer);
};

class Write {
 public:
  virtual ~Write() = default;
  // One write call: the count taken from data, or the stream's I/O error.
  virtual tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;

  // Writes every byte, writing the rest again after a short write. A write of
  // 0 bytes is WriteZero; a failed one WriteZero, Interrupted or Other after
  // the I/O error's kind. Nothing is retried.
  Result<void> write_all(std::span<const std::uint8_t> data);
};

class Stream : public Read, public Write {};

// A connected socket, owned: reads with read(2), writes with send(2) without
// raising SIGPIPE (a peer that has gone is a failed write). Closed when it ends.
class FdStream final : public Stream {
 public:
  explicit FdStream(tee_base::UniqueFd fd) : fd_(std::move(fd)) {}

  tee_base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;

  int fd() const { return fd_.get(); }

 private:
  tee_base::UniqueFd fd_;
};

}  // namespace pellis::io
