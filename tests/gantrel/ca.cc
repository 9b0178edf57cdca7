#include "ca.h"

#include <mbedtls/net_sockets.h>
#include <sys/socket.h>

#include <algorithm>

#include "gantrel/constants.h"
#include "nolva_utee/unix_socket.h"
#include "pellis/io.h"
#include "pellis/transport.h"

namespace test_ca {

// The pellis connection as a TLS transport: each TLS write is one message,
// and received messages are handed out in whatever pieces TLS asks for; an
// empty message reads as the end of the stream.
struct Ca::Transport {
  // The pellis stream takes over the descriptor; raw_fd is only a plain copy of its number, kept
  // for abort. The message limit leaves room for the pellis header within one packet.
  Transport(tee_base::UniqueFd fd, int raw)
      : raw_fd(raw),
        pellis(std::make_unique<pellis::io::FdStream>(std::move(fd)),
               gantrel::kPacketSize - pellis::protocol::HEADER_LEN, false) {}

  static int send(void* context, const unsigned char* buffer, size_t length) {
    auto* self = static_cast<Transport*>(context);
    if (!self->pellis.send_message(std::span(buffer, length))) return MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(length);
  }

  // Asks pellis for a new message only once the pending one is used up. If TLS wants 5 bytes of a
  // 300-byte message, it gets bytes 0 to 4 and offset stays at 5 for the next call.
  static int recv(void* context, unsigned char* buffer, size_t length) {
    auto* self = static_cast<Transport*>(context);
    if (self->offset == self->pending.size()) {
      auto message = self->pellis.recv_message();
      if (!message) return MBEDTLS_ERR_NET_RECV_FAILED;
      self->pending = std::move(message).value();
      self->offset = 0;
      if (self->pending.empty()) return 0;
    }
    size_t n = std::min(length, self->pending.size() - self->offset);
    std::copy_n(self->pending.begin() + static_cast<long>(self->offset), n, buffer);
    self->offset += n;
    return static_cast<int>(n);
  }

  int raw_fd;
  pellis::transport::Pellis pellis;
  std::vector<uint8_t> pending;
  size_t offset = 0;
};

// Defined here because Transport is incomplete in the header. tls_ is declared after transport_,
// so it is destroyed first, while the transport its callbacks point to still exists.
Ca::~Ca() = default;

CaResult<std::unique_ptr<Ca>> Ca::connect(const std::string& vsock_path, const TlsOptions& options) {
  auto stream = nolva_utee::UnixStream::connect(vsock_path);
  if (!stream) return tee_base::err("connect " + vsock_path + ": " + stream.error().to_string());
  // The duplicate keeps the connection open after the local stream goes out of scope.
  int raw = dup(stream->fd());
  std::unique_ptr<Ca> ca(new Ca());
  ca->transport_ = std::make_unique<Transport>(tee_base::UniqueFd(raw), raw);
  auto tls = TlsClient::handshake(options, {ca->transport_.get(), Transport::send, Transport::recv});
  if (!tls) return tee_base::err("handshake: " + tls.error().to_string());
  ca->tls_ = std::move(tls).value();
  return ca;
}

CaResult<void> Ca::send_header(uint64_t length, std::array<uint8_t, 8> head) {
  Bytes header(head.begin(), head.end());
  // Least significant byte first: a length of 300 is sent as 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return send(header);
}

CaResult<void> Ca::send(std::span<const uint8_t> bytes) {
  auto written = tls_->write(bytes);
  if (!written) return tee_base::err("write: " + written.error().to_string());
  return {};
}

CaResult<Bytes> Ca::receive(size_t count) {
  Bytes bytes(count);
  auto read = tls_->read_exact(bytes);
  if (!read) return tee_base::err("read: " + read.error().to_string());
  return bytes;
}

CaResult<void> Ca::expect_ack() {
  TEE_TRY_ASSIGN(Bytes ack, receive(4));
  if (ack != Bytes(gantrel::CHUNK_ACK, gantrel::CHUNK_ACK + 4)) return tee_base::err(std::string("not an acknowledgement"));
  return {};
}

CaResult<Bytes> Ca::request(std::span<const uint8_t> payload, std::array<uint8_t, 8> head) {
  TEE_TRY(send_header(payload.size(), head));
  size_t done = 0;
  // The body runs at least once, since an empty payload still gets one acknowledgement. With
  // pieces of 512 bytes, a payload of 1000 goes out as 512 and 488, with an acknowledgement
  // awaited after each.
  do {
    size_t piece = std::min(gantrel::CHUNK_SIZE, payload.size() - done);
    if (piece > 0) TEE_TRY(send(payload.subspan(done, piece)));
    done += piece;
    TEE_TRY(expect_ack());
  } while (done < payload.size());
  TEE_TRY_ASSIGN(Bytes length_bytes, receive(4));
  uint32_t length = 0;
  // Little-endian, built from the top byte down: 2c 01 00 00 gives 0, 0, 1 and then 300.
  for (int i = 3; i >= 0; --i) length = length << 8 | length_bytes[i];
  return receive(length);
}

CaResult<nolva_utee::TeeResponse> Ca::call(const nolva_utee::TeeRequest& request_record) {
  TEE_TRY_ASSIGN(Bytes reply, request(request_record.encode()));
  auto response = nolva_utee::TeeResponse::decode(reply);
  if (!response) return tee_base::err(std::string("reply: ") + std::string(nolva_utee::to_string(response.error())));
  return std::move(response).value();
}

CaResult<void> Ca::warning_alert(uint8_t description) {
  auto sent = tls_->warning_alert(description);
  if (!sent) return tee_base::err("warning alert: " + sent.error().to_string());
  return {};
}

CaResult<void> Ca::close_notify() {
  auto closed = tls_->close_notify();
  if (!closed) return tee_base::err("close-notify: " + closed.error().to_string());
  return {};
}

// Blocks until a byte or an error arrives. A byte that does arrive is consumed and gives false, as
// does an error with a nonzero code.
bool Ca::closed_by_peer() {
  uint8_t byte;
  auto read = tls_->read_exact(std::span(&byte, 1));
  return !read.ok() && read.error().code == 0;
}

void Ca::abort() { shutdown(transport_->raw_fd, SHUT_RDWR); }

}  // namespace test_ca
