// PellisHandler: one connection and the Pellis transport on it, exchanging
// whole messages. The transport reads and writes on a duplicate of the
// connection's descriptor; the accepted stream itself is kept open beside it,
// and both close when the handler ends. Belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halvo/error.h"
#include "pellis/transport.h"
#include "tee/unique_fd.h"

namespace halvo::transport::pellis_impl::transfer_handler {

class PellisHandler {
 public:
  // An empty handler: no stream, no transport.
  PellisHandler() = default;

  PellisHandler(PellisHandler&&) noexcept = default;
  PellisHandler& operator=(PellisHandler&&) noexcept = default;
  PellisHandler(const PellisHandler&) = delete;
  PellisHandler& operator=(const PellisHandler&) = delete;

  // Takes the connected stream (closed here on failure too) and puts a new
  // transport on a close-on-exec duplicate of it: packet_size bytes per
  // packet, header included, and acknowledgements as given. Replaces an
  // older stream and transport. Fails with Io when the descriptor cannot be
  // duplicated (the handler is then unchanged) and with Config when
  // packet_size lies outside 17 to 65551.
  error::Result<void> from_stream(tee_base::UniqueFd stream, std::uint32_t packet_size, bool ack_enabled);

  // The next whole message. Fails with Transport without a transport, and
  // with Other, naming the transport's error, when the receive fails.
  error::Result<std::vector<std::uint8_t>> recv();
  // The same message with its zero fill left as a count (see
  // pellis::transport::UnfilledMessage).
  error::Result<pellis::transport::UnfilledMessage> recv_unfilled();

  // Sends data as one message and returns its whole length. Fails with
  // Transport without a transport, and with Other, naming the transport's
  // error, when the send fails.
  error::Result<std::size_t> send(std::span<const std::uint8_t> data);

  // The connection's transport, or null while the handler is empty.
  const pellis::Pellis* transport() const { return transport_ ? &*transport_ : nullptr; }
  // The accepted stream's descriptor (-1 for an empty handler), for the
  // owner's socket options and shutdown; the handler keeps owning it.
  int fd() const { return stream_.get(); }

  // Closes the transport and the stream; the handler is empty again.
  void close();

 private:
  std::optional<pellis::Pellis> transport_;
  tee_base::UniqueFd stream_;
};

}  // namespace halvo::transport::pellis_impl::transfer_handler

namespace halvo {
using transport::pellis_impl::transfer_handler::PellisHandler;
}  // namespace halvo
