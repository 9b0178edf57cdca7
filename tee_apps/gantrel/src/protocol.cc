#include "gantrel/protocol.h"

#include <mbedtls/net_sockets.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gantrel/constants.h"
#include "nolva_utee/wire.h"
#include "tee/console.h"

namespace gantrel {
namespace {

uint64_t load_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

Error too_long(std::string_view what, uint64_t length) {
  return tee_base::IoError::with_message(
      tee_base::IoErrorKind::InvalidData,
      fmt::format("{} of {} bytes is longer than the limit of {} bytes", what, length, MAX_RELAY_LEN));
}

Error rejected(std::string message) {
  return tee_base::IoError::with_message(tee_base::IoErrorKind::InvalidInput, std::move(message));
}

// Reads the payload into `payload` in pieces of CHUNK_SIZE (one piece when it
// is at most that long, an empty one included) and acknowledges each piece.
Result<void> read_payload(ClientChannel& ca, std::span<uint8_t> payload) {
  size_t done = 0;
  do {
    size_t piece = std::min(CHUNK_SIZE, payload.size() - done);
    if (!ca.read_exact(payload.subspan(done, piece))) return tee_base::err(TlsError{MBEDTLS_ERR_NET_RECV_FAILED});
    done += piece;
    if (!ca.write_all(CHUNK_ACK)) return tee_base::err(TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
  } while (done < payload.size());
  return {};
}

// The target of a request: an open session names it (and must name a
// registered TA in canonical form); every other request goes to the current one.
Result<std::string> choose_target(std::span<const uint8_t> payload,
                                  const std::optional<std::string>& current,
                                  const TARegistry& registry) {
  TEE_TRY_ASSIGN(auto request, nolva_utee::TeeRequest::decode(payload));
  if (auto* open = std::get_if<nolva_utee::TeeRequest::OpenSession>(&request.v)) {
    if (!is_canonical_uuid(open->uuid) || !registry.contains(open->uuid)) {
      return tee_base::err(rejected(fmt::format("no registered TA with UUID {:?}", open->uuid)));
    }
    return std::move(open->uuid);
  }
  if (!current) return tee_base::err(rejected("request without an open session"));
  return *current;
}

// Writes the reply in one write when it is at most CHUNK_SIZE bytes, otherwise
// in writes of CHUNK_SIZE (the last one shorter); nothing for an empty reply.
Result<void> write_reply(ClientChannel& ca, std::span<const uint8_t> reply) {
  for (size_t done = 0; done < reply.size(); done += CHUNK_SIZE) {
    size_t piece = std::min(CHUNK_SIZE, reply.size() - done);
    if (!ca.write_all(reply.subspan(done, piece))) return tee_base::err(TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
  }
  return {};
}

// One request to its TA and the reply back to the CA.
Result<void> relay_one(ClientChannel& ca, std::string_view target, std::span<const uint8_t> frame,
                       const TaConnector& connect_ta) {
  TEE_TRY_ASSIGN(nolva_utee::UnixStream ta, connect_ta(target));
  TEE_TRY(ta.write_all(frame));
  uint8_t length_bytes[4];
  TEE_TRY(ta.read_exact(length_bytes));
  uint64_t reply_length = load_le(length_bytes);
  if (reply_length > MAX_RELAY_LEN) return tee_base::err(too_long("TA reply", reply_length));
  // The length goes out before the reply is read.
  if (!ca.write_all(length_bytes)) return tee_base::err(TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
  std::vector<uint8_t> reply(reply_length);
  TEE_TRY(ta.read_exact(reply));
  // Anything the TA sends after its reply stays unread and goes with the socket.
  return write_reply(ca, reply);
}

}  // namespace

tee_base::IoResult<nolva_utee::UnixStream> connect_ta_socket(std::string_view uuid) {
  return nolva_utee::UnixStream::connect(fmt::format("{}{}{}", kTaSocketPrefix, uuid, kTaSocketSuffix));
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_position ? c != '-' : !hex) return false;
  }
  return true;
}

Result<void> relay_requests(ClientChannel& ca, const TARegistry& registry,
                            const TaConnector& connect_ta) {
  std::optional<std::string> current_target;
  for (;;) {
    uint8_t header[kRequestHeaderSize];
    if (auto read = ca.read_exact(header); !read) {
      const ChannelError& failure = read.error();
      if (failure.kind == ChannelErrorKind::EndOfStream ||
          failure.kind == ChannelErrorKind::ConnectionReset) {
        tee_base::println("Vsock server connection closed");
      } else {
        tee_base::println("Vsock server read header failed: {}", failure.cause.to_string());
      }
      return {};
    }
    uint64_t length = load_le(std::span(header).subspan(kPayloadLengthOffset, 8));
    if (length > MAX_RELAY_LEN) return tee_base::err(too_long("request payload", length));

    // The TA frame: the payload's 32-bit length, then the payload read in place.
    std::vector<uint8_t> frame(4 + length);
    for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
    std::span<uint8_t> payload = std::span(frame).subspan(4);
    TEE_TRY(read_payload(ca, payload));

    TEE_TRY_ASSIGN(std::string target, choose_target(payload, current_target, registry));
    current_target = target;
    TEE_TRY(relay_one(ca, target, frame, connect_ta));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace gantrel
