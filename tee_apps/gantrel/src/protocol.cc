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
#include "nolva_utee/socket_paths.h"
#include "nolva_utee/ta_socket_frame.h"
#include "nolva_utee/wire.h"
#include "tee/console.h"

namespace gantrel {
namespace {

uint64_t load_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

GantrelError too_long(std::string_view what, uint64_t length, uint64_t limit) {
  return tee_base::IoError::with_message(
      tee_base::IoErrorKind::InvalidData,
      fmt::format("{} of {} bytes is longer than the limit of {} bytes", what, length, limit));
}

GantrelError rejected(std::string message) {
  return tee_base::IoError::with_message(tee_base::IoErrorKind::InvalidInput, std::move(message));
}

void append_le32(std::vector<uint8_t>& out, uint64_t value) {
  for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Appends the payload of `length` bytes to `frame` in pieces of CHUNK_SIZE
// (one piece when it is at most that long, an empty one included) and
// acknowledges each piece. The buffer grows piece by piece, so a CA that
// announces much and sends little holds only what it sent.
Result<void> read_payload(ClientChannel& ca, uint64_t length, std::vector<uint8_t>& frame) {
  const size_t start = frame.size();
  size_t done = 0;
  do {
    size_t piece = std::min(CHUNK_SIZE, static_cast<size_t>(length) - done);
    frame.resize(start + done + piece);
    if (!ca.read_exact(std::span(frame).subspan(start + done, piece))) {
      return tee_base::err(TlsError{MBEDTLS_ERR_NET_RECV_FAILED});
    }
    done += piece;
    if (!ca.write_all(CHUNK_ACK)) return tee_base::err(TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
  } while (done < length);
  return {};
}

// Reads `length` bytes from the TA, the buffer growing step by step.
tee_base::IoResult<std::vector<uint8_t>> read_reply(nolva_utee::UnixStream& ta, uint64_t length) {
  std::vector<uint8_t> reply;
  while (reply.size() < length) {
    size_t done = reply.size();
    reply.resize(done + std::min(kRelayReadStep, static_cast<size_t>(length) - done));
    TEE_TRY(ta.read_exact(std::span(reply).subspan(done)));
  }
  return reply;
}

// Where a request goes, and what the relay must remember of it.
struct Routed {
  std::string target;
  bool opens_session = false;
  std::optional<uint32_t> closes_session;
};

// The target of a request: an open session names it (and must name a
// registered TA in canonical form); every other request goes to the current one.
Result<Routed> route(std::span<const uint8_t> payload, const std::optional<std::string>& current,
                     const TARegistry& registry) {
  TEE_TRY_ASSIGN(auto request, nolva_utee::TeeRequest::decode(payload));
  if (auto* open = std::get_if<nolva_utee::TeeRequest::OpenSession>(&request.v)) {
    if (!is_canonical_uuid(open->uuid) || !registry.contains(open->uuid)) {
      return tee_base::err(rejected(fmt::format("no registered TA with UUID {:?}", open->uuid)));
    }
    return Routed{std::move(open->uuid), true, std::nullopt};
  }
  if (!current) return tee_base::err(rejected("request without an open session"));
  Routed routed{*current, false, std::nullopt};
  if (auto* close = std::get_if<nolva_utee::TeeRequest::CloseSession>(&request.v)) {
    routed.closes_session = close->session_id;
  }
  return routed;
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

// One frame to a TA and its reply; the reply is checked against the bound
// before any buffer is made for it. `on_length` sees the reply length first.
template <class OnLength>
Result<std::vector<uint8_t>> exchange(std::string_view target, std::span<const uint8_t> frame,
                                      const TaConnector& connect_ta, OnLength on_length) {
  TEE_TRY_ASSIGN(nolva_utee::UnixStream ta, connect_ta(target));
  TEE_TRY(ta.write_all(frame));
  uint8_t length_bytes[4];
  TEE_TRY(ta.read_exact(length_bytes));
  uint64_t reply_length = load_le(length_bytes);
  if (reply_length > MAX_REPLY_LEN) return tee_base::err(too_long("TA reply", reply_length, MAX_REPLY_LEN));
  TEE_TRY(on_length(std::span<const uint8_t>(length_bytes)));
  // Anything the TA sends after its reply stays unread and goes with the socket.
  TEE_TRY_ASSIGN(auto reply, read_reply(ta, reply_length));
  return reply;
}

// The sessions opened over one connection that its CA has not closed, so
// that they can be closed at their TAs when the connection ends.
class OpenSessions {
 public:
  void opened(std::string_view target, std::span<const uint8_t> reply) {
    auto response = nolva_utee::TeeResponse::decode(reply);
    if (!response) return;
    auto* open = std::get_if<nolva_utee::TeeResponse::OpenSession>(&response->v);
    if (open != nullptr && open->status == 0) sessions_.emplace_back(std::string(target), open->session_id);
  }

  void closed(std::string_view target, uint32_t session_id) {
    std::erase_if(sessions_, [&](const auto& s) { return s.first == target && s.second == session_id; });
  }

  // Sends each TA a close-session request for each session still open.
  void close_all(const TaConnector& connect_ta) {
    for (const auto& [target, session_id] : sessions_) {
      // A close-session record is a few bytes: its frame cannot be refused.
      auto frame = nolva_utee::encode_frame(
          nolva_utee::TeeRequest{nolva_utee::TeeRequest::CloseSession{session_id}}.encode());
      if (!frame) continue;
      // A TA that cannot be reached or does not answer has gone, and its
      // sessions with it: there is nothing left to close or to report.
      (void)exchange(target, *frame, connect_ta, [](std::span<const uint8_t>) -> Result<void> { return {}; });
    }
    sessions_.clear();
  }

 private:
  std::vector<std::pair<std::string, uint32_t>> sessions_;
};

Result<void> relay_loop(ClientChannel& ca, const TARegistry& registry, const TaConnector& connect_ta,
                        OpenSessions& sessions) {
  std::optional<std::string> current_target;
  for (;;) {
    uint8_t header[kRequestHeaderSize];
    if (auto read = ca.read_exact(header); !read) {
      const ClientChannelError& failure = read.error();
      if (failure.kind == ClientChannelErrorKind::EndOfStream ||
          failure.kind == ClientChannelErrorKind::ConnectionReset) {
        tee_base::println("Vsock server connection closed");
      } else {
        tee_base::println("Vsock server read header failed: {}", failure.cause.to_string());
      }
      return {};
    }
    uint64_t length = load_le(std::span(header).subspan(kPayloadLengthOffset, 8));
    if (length > MAX_RELAY_LEN) return tee_base::err(too_long("request payload", length, MAX_RELAY_LEN));

    // The TA frame: the payload's 32-bit length, then the payload read in place.
    std::vector<uint8_t> frame;
    append_le32(frame, length);
    TEE_TRY(read_payload(ca, length, frame));
    std::span<const uint8_t> payload = std::span(frame).subspan(4);

    TEE_TRY_ASSIGN(Routed routed, route(payload, current_target, registry));
    current_target = routed.target;
    // A session the CA closes itself is not closed again at the end.
    if (routed.closes_session) sessions.closed(routed.target, *routed.closes_session);
    // The length goes out before the reply is read. When the CA has gone, the
    // reply is still read to its end: a TA whose answer is left unread meets
    // a broken pipe, and the CA's failure must not become the TA's. A session
    // it opened is recorded either way, so that it is closed.
    bool ca_gone = false;
    TEE_TRY_ASSIGN(auto reply, exchange(routed.target, frame, connect_ta,
                                        [&](std::span<const uint8_t> reply_length) -> Result<void> {
                                          ca_gone = !ca.write_all(reply_length);
                                          return {};
                                        }));
    if (routed.opens_session) sessions.opened(routed.target, reply);
    if (ca_gone) return tee_base::err(TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
    TEE_TRY(write_reply(ca, reply));
    // A throttle, not a wait for anything: the reply is out, so this delays
    // only the next header read. It holds one CA connection to about a
    // thousand requests a second, so a CA that sends requests back to back
    // cannot take all the time of a TA, which serves the requests of every
    // connection relaying to it one at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

tee_base::IoResult<nolva_utee::UnixStream> connect_ta_socket(std::string_view uuid) {
  return nolva_utee::UnixStream::connect(nolva_utee::ta_socket_path(uuid));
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
  OpenSessions sessions;
  auto end = relay_loop(ca, registry, connect_ta, sessions);
  // The CA has gone: its sessions end with it, as a TEE ends a client's
  // sessions when the client goes.
  sessions.close_all(connect_ta);
  return end;
}

}  // namespace gantrel
