/*
 * Lets mbedTLS run over a transport that carries whole messages by presenting them as a byte
 * stream. Both callbacks take a HalvoServer as their context and go through its read() and
 * write(), which use the handler. A write becomes one message, but a message may take several
 * reads: what does not fit the caller's buffer stays in the server, and the next message is
 * received only once that tail is used up.
 */
#include "halvo/server/server_sync.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace halvo::server::server_sync {
namespace {

static_assert(std::is_same_v<decltype(&call_recv), mbedtls_ssl_recv_t*>);
static_assert(std::is_same_v<decltype(&call_send), mbedtls_ssl_send_t*>);

// The largest int. Both callbacks return the count as an int, so longer requests are cut to this
// and the cast cannot turn negative.
constexpr std::size_t kMaxCallLen = 0x7FFFFFFF;

tee_base::IoError not_connected() {
  return tee_base::IoError::with_message(tee_base::IoErrorKind::NotConnected, "Client not connected");
}

// Copies out bytes[from, from + buffer.size()) of a message made of `bytes`
// followed by zeros; the caller keeps the range within the message.
void copy_out(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> bytes, std::size_t from) {
  // With 33 stored bytes, from at 32 and a 16-byte buffer, 1 byte is copied and 15 are zeroed.
  // Testing from first keeps the unsigned subtraction from wrapping once the range lies wholly in
  // the zeros.
  const std::size_t stored = from < bytes.size() ? std::min(buffer.size(), bytes.size() - from) : 0;
  if (stored > 0) std::memcpy(buffer.data(), bytes.data() + from, stored);
  if (buffer.size() > stored) std::memset(buffer.data() + stored, 0, buffer.size() - stored);
}

}  // namespace

std::span<const std::uint8_t> HalvoServer::pending() const {
  if (!has_pending_) return {};
  // handed_out_ counts zeros too, so it can pass the stored size, and subspan() beyond the end is
  // undefined.
  return std::span<const std::uint8_t>(pending_message_).subspan(std::min(handed_out_, pending_message_.size()));
}

tee_base::IoResult<std::size_t> HalvoServer::read(std::span<std::uint8_t> buffer) {
  if (!connected_) return tee_base::err(not_connected());
  if (has_pending_) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), pending_total_ - pending_pos_));
    copy_out(buffer.first(n), pending_message_, handed_out_);
    handed_out_ += n;
    if (pending_pos_ + n == pending_total_) {
      has_pending_ = false;
      pending_message_ = {};
      handed_out_ = 0;
    } else {
      pending_pos_ += n;
    }
    return n;
  }

  auto message = handler_.recv_unfilled();
  if (!message) {
    return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::Other,
                                               fmt::format("Read error: {}", message.error().to_string())));
  }
  const std::size_t total = message->size();
  const std::size_t n = std::min(buffer.size(), total);
  copy_out(buffer.first(n), message->bytes, 0);
  if (n == total) return n;
  // A 20-byte message read into 5 bytes leaves a total of 20 and both positions at 5.
  pending_total_ = total;
  pending_pos_ = n;
  handed_out_ = n;
  pending_message_ = std::move(message->bytes);
  has_pending_ = true;
  return n;
}

tee_base::IoResult<std::size_t> HalvoServer::write(std::span<const std::uint8_t> data) {
  if (!connected_) return tee_base::err(not_connected());
  auto sent = handler_.send(data);
  if (!sent) {
    return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::Other,
                                               fmt::format("Write error: {}", sent.error().to_string())));
  }
  return *sent;
}

int call_recv(void* ctx, unsigned char* buf, std::size_t len) {
  auto* server = static_cast<HalvoServer*>(ctx);
  auto n = server->read(std::span<std::uint8_t>(buf, std::min(len, kMaxCallLen)));
  if (!n) {
    return n.error().kind() == tee_base::IoErrorKind::WouldBlock ? MBEDTLS_ERR_SSL_WANT_READ
                                                           : MBEDTLS_ERR_NET_RECV_FAILED;
  }
  // Zero, the result for an empty message, is what mbedTLS takes as the end of the connection.
  return static_cast<int>(*n);
}

int call_send(void* ctx, const unsigned char* buf, std::size_t len) {
  auto* server = static_cast<HalvoServer*>(ctx);
  auto n = server->write(std::span<const std::uint8_t>(buf, std::min(len, kMaxCallLen)));
  if (!n) {
    return n.error().kind() == tee_base::IoErrorKind::WouldBlock ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                           : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  return static_cast<int>(*n);
}

}  // namespace halvo::server::server_sync
