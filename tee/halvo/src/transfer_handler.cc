/*
 * Sets up a Pellis transport on an already open stream and moves whole messages over it, turning
 * transport failures into HalvoError values. from_stream() has to succeed before messages can
 * pass; until then, and again after close(), sending and receiving report that Pellis is not
 * connected.
 */
#include "halvo/transport/pellis_impl/transfer_handler.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "pellis/log.h"

namespace halvo::transport::pellis_impl::transfer_handler {
namespace {

constexpr std::string_view kTarget = "halvo::transport::pellis_impl::transfer_handler";

using pellis::log::Level;

}  // namespace

error::Result<void> PellisHandler::from_stream(tee_base::UniqueFd stream, std::uint32_t packet_size,
                                               bool ack_enabled) {
  pellis::log::log(Level::Debug, kTarget, "Pellis initializing from existing stream");
  // Below 17 a long message could not be cut into pieces; above 65551 a
  // payload would not fit its 16-bit length.
  if (packet_size < pellis::transport::MIN_PACKET_SIZE || packet_size > pellis::transport::MAX_PACKET_SIZE) {
    return tee_base::err(HalvoError::config(fmt::format("packet size {} outside {} to {}", packet_size,
                                                   pellis::transport::MIN_PACKET_SIZE,
                                                   pellis::transport::MAX_PACKET_SIZE)));
  }
  // packet_size counts the header, while the transport is given the payload size alone: 512
  // becomes 496. The range check above keeps this subtraction from wrapping.
  const std::size_t chunk_size = packet_size - pellis::protocol::HEADER_LEN;
  // The transport gets its own descriptor for the same socket, and stream_ keeps the first.
  // Duplicating before any member changes means a failure here leaves an earlier connection in
  // place.
  tee_base::UniqueFd duplicate(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return tee_base::err(HalvoError::io(tee_base::IoError::last_os_error()));

  stream_ = std::move(stream);
  transport_.reset();
  transport_.emplace(std::make_unique<pellis::io::FdStream>(std::move(duplicate)), chunk_size, ack_enabled);
  pellis::log::log(Level::Debug, kTarget, "Pellis initialized from stream successfully");
  return {};
}

error::Result<std::vector<std::uint8_t>> PellisHandler::recv() {
  TEE_TRY_ASSIGN(auto message, recv_unfilled());
  return std::move(message).filled();
}

error::Result<pellis::transport::UnfilledMessage> PellisHandler::recv_unfilled() {
  if (!transport_) return tee_base::err(HalvoError::transport("Pellis not connected"));
  auto message = transport_->recv_message_unfilled();
  // The transport's error survives only as text, so callers cannot tell an end of file from other
  // failures by its kind.
  if (!message) return tee_base::err(HalvoError::other(fmt::format("Pellis recv error: {}", message.error())));
  pellis::log::log(Level::Debug, kTarget, "Pellis received {} bytes", message->size());
  return std::move(message).value();
}

error::Result<std::size_t> PellisHandler::send(std::span<const std::uint8_t> data) {
  if (!transport_) return tee_base::err(HalvoError::transport("Pellis not connected"));
  auto sent = transport_->send_message(data);
  if (!sent) return tee_base::err(HalvoError::other(fmt::format("Pellis send error: {}", sent.error())));
  pellis::log::log(Level::Debug, kTarget, "Pellis sent {} bytes", data.size());
  // Success covers the whole buffer, so HalvoServer::write() never reports a partial count to
  // mbedTLS.
  return data.size();
}

void PellisHandler::close() {
  // Both descriptors refer to one socket, so both have to go before this side lets go of it.
  transport_.reset();
  stream_.reset();
}

}  // namespace halvo::transport::pellis_impl::transfer_handler
