// The request relay: the request framing on the CA's channel and the relay of
// each request to its TA's socket and of the reply back (see
// docs/request-framing.md). The CA's channel is an interface so that the relay
// runs over TLS in the daemon and over plain socket pairs in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "gantrel/error.h"
#include "gantrel/registry.h"
#include "nolva_utee/unix_socket.h"

namespace gantrel {

enum class ClientChannelErrorKind {
  EndOfStream,      // the peer ended the stream (a TLS close-notify included)
  ConnectionReset,  // the operating system reported a reset
  WouldBlock,
  Other,
};

struct ClientChannelError {
  ClientChannelErrorKind kind;
  GantrelError cause;
};

// The CA's side of a connection: blocking, without time-outs.
class ClientChannel {
 public:
  virtual ~ClientChannel() = default;
  // Fills buffer (an empty buffer reads nothing).
  virtual tee_base::Result<void, ClientChannelError> read_exact(std::span<uint8_t> buffer) = 0;
  // Writes every byte; a call of at most CHUNK_SIZE bytes goes out as one record.
  virtual tee_base::Result<void, ClientChannelError> write_all(std::span<const uint8_t> bytes) = 0;
};

// Opens a fresh connection to the TA socket of a UUID.
using TaConnector = std::function<tee_base::IoResult<nolva_utee::UnixStream>(std::string_view uuid)>;

// Connects to "/tmp/{uuid}.sock".
tee_base::IoResult<nolva_utee::UnixStream> connect_ta_socket(std::string_view uuid);

// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_canonical_uuid(std::string_view text);

// Relays requests until the CA ends the connection at a request header, which
// is success (after "Vsock server connection closed" or "Vsock server read
// header failed: {}" on standard output), or until a failure, which is
// returned. Each request gets a connection of its own to its TA. Whichever
// way the connection ends, the sessions opened over it that its CA did not
// close are then closed at their TAs with close-session requests.
Result<void> relay_requests(ClientChannel& ca, const TARegistry& registry,
                            const TaConnector& connect_ta);

}  // namespace gantrel
