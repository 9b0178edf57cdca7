// HalvoServer: the server end of one secure-channel connection as a byte
// stream. Every write is exactly one message to the peer; a read hands out
// the next message, and a message longer than the read's buffer is kept as a
// pending tail that the following reads hand out before any new message is
// received. An empty message reads as 0 bytes, which the TLS layer takes as
// end of stream.
//
// As the TLS transport: pass call_send and call_recv with the HalvoServer as
// their context to mbedtls_ssl_set_bio (no receive-with-time-out callback):
//
//   mbedtls_ssl_set_bio(&ssl, &server, halvo::call_send, halvo::call_recv, nullptr);
//
// The HalvoServer must then stay at that address until the TLS context is
// done with it (keep it in a std::unique_ptr or beside the context). It
// belongs to the one thread that runs its connection; nothing is locked.
// Ending it closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "halvo/transport/pellis_impl/transfer_handler.h"
#include "tee/io_error.h"

namespace halvo::server::server_sync {

class HalvoServer {
 public:
  // A connected server on the handler's connection, nothing pending.
  explicit HalvoServer(PellisHandler handler) : handler_(std::move(handler)) {}

  HalvoServer(HalvoServer&&) noexcept = default;
  HalvoServer& operator=(HalvoServer&&) noexcept = default;
  HalvoServer(const HalvoServer&) = delete;
  HalvoServer& operator=(const HalvoServer&) = delete;

  // The pending tail first (however short); otherwise the next message, as
  // much as fits, the rest kept pending. Returns the count placed at the
  // start of buffer, 0 for an empty message. A failed receive is an I/O
  // error of kind other whose text names the HalvoError; the pending tail, if
  // any, stays as it was.
  tee_base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer);

  // Sends data as one message and returns its length; never partial. A
  // failed send is an I/O error of kind other whose text names the HalvoError.
  tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data);

  bool connected() const { return connected_; }
  // A received message has been handed out only in part.
  bool has_pending() const { return has_pending_; }
  // The length of that message and how many of its bytes are handed out.
  std::uint64_t pending_total() const { return pending_total_; }
  std::uint64_t pending_pos() const { return pending_pos_; }
  // The received bytes of that message not yet handed out; the zeros that
  // fill it up to its announced length follow them without being stored.
  std::span<const std::uint8_t> pending() const;

  const PellisHandler& handler() const { return handler_; }

 private:
  bool has_pending_ = false;
  std::uint64_t pending_total_ = 0;
  std::uint64_t pending_pos_ = 0;
  // The received bytes of the pending message; its bytes from handed_out_ on
  // are the tail, and zeros follow up to pending_total_.
  std::vector<std::uint8_t> pending_message_;
  std::size_t handed_out_ = 0;
  PellisHandler handler_;
  bool connected_ = true;
};

// The mbedtls bio callbacks (mbedtls_ssl_recv_t / mbedtls_ssl_send_t), ctx a
// HalvoServer*. The length is lowered to 0x7FFFFFFF; the result is the count,
// or MBEDTLS_ERR_SSL_WANT_READ / MBEDTLS_ERR_SSL_WANT_WRITE for a failure of
// kind would block and MBEDTLS_ERR_NET_RECV_FAILED /
// MBEDTLS_ERR_NET_SEND_FAILED for every other failure (the I/O error itself
// is dropped).
int call_recv(void* ctx, unsigned char* buf, std::size_t len);
int call_send(void* ctx, const unsigned char* buf, std::size_t len);

}  // namespace halvo::server::server_sync

namespace halvo {
using server::server_sync::call_recv;
using server::server_sync::call_send;
using server::server_sync::HalvoServer;
}  // namespace halvo
