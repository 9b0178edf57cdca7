// The constants gantrel shares with its peers: the TAs (registration socket,
// TA socket paths), the CAs (vsock port, packet size, request framing, the
// pre-shared key texts). Nothing is configured at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The pre-shared key texts are build settings (PSK_TEXT_1, PSK_IDENTITY,
// PSK_TEXT_3 in CMake); the build passes them here as string literals.
#if !defined(GANTREL_MAX_CONNECTIONS) || !defined(GANTREL_HANDSHAKE_TIMEOUT_SECONDS)
#error "the build must define GANTREL_MAX_CONNECTIONS and GANTREL_HANDSHAKE_TIMEOUT_SECONDS"
#endif
#if !defined(GANTREL_PSK_TEXT_1) || !defined(GANTREL_PSK_IDENTITY) || !defined(GANTREL_PSK_TEXT_3)
#error "the build must define GANTREL_PSK_TEXT_1, GANTREL_PSK_IDENTITY and GANTREL_PSK_TEXT_3"
#endif

namespace gantrel {

// The registration socket and the TA request sockets are the TA framework's
// (nolva_utee/socket_paths.h); only processes of the daemon's own user may
// connect to the registration socket.
// One registration is read with a single read of at most this many bytes.
inline constexpr size_t kRegistrationReadSize = 1024;

// CAs connect on this vsock port from any context id (halvo::server::ANY_CID).
inline constexpr uint32_t kVsockPort = 9999;
// Build settings (MAX_CONNECTIONS, HANDSHAKE_TIMEOUT_SECONDS in CMake): the
// most CA connections served at once (more are closed as soon as they are
// accepted; see connection_cap() for the bound the descriptor limit sets),
// and the time a connection has to finish its TLS handshake.
inline constexpr size_t kMaxConnections = GANTREL_MAX_CONNECTIONS;
inline constexpr int kHandshakeTimeoutSeconds = GANTREL_HANDSHAKE_TIMEOUT_SECONDS;
// Descriptors one CA connection holds: the accepted socket, the transport's
// duplicate of it, and one TA socket at a time.
inline constexpr size_t kDescriptorsPerConnection = 3;
// Descriptors kept for everything else (standard streams, listeners,
// registrations, a TA socket while closing sessions).
inline constexpr size_t kReservedDescriptors = 64;

// pellis packets of 512 bytes (496 payload bytes), acknowledgements off.
inline constexpr size_t kPacketSize = 512;

// Request framing on the TLS channel (docs/request-framing.md).
inline constexpr size_t kRequestHeaderSize = 16;
inline constexpr size_t kPayloadLengthOffset = 8;
// Payload pieces and reply writes are this long (the last one shorter).
inline constexpr size_t CHUNK_SIZE = 512;
// Sent after each payload piece.
inline constexpr uint8_t CHUNK_ACK[4] = {0x01, 0x01, 0x01, 0x01};
// The largest request payload (L) relayed: 1 MiB. A longer announced length
// fails the connection before any byte of the payload is read.
inline constexpr uint64_t MAX_RELAY_LEN = uint64_t{1} << 20;
// The largest reply (N) relayed. A TA's answer to a request within
// MAX_RELAY_LEN may be a little longer than the request (a cipher pads by up
// to one 16-byte block, the answer record has fields of its own), so the
// bound leaves 4 KiB beside it.
inline constexpr uint64_t MAX_REPLY_LEN = MAX_RELAY_LEN + 4096;
// Buffers for the payload and the reply grow with the bytes that have
// arrived, at most this many at a time, never by the announced length at once.
inline constexpr size_t kRelayReadStep = 64 * 1024;

// The three texts hashed, in this order, into the 32-byte pre-shared key;
// the second is also the PSK identity.
inline constexpr std::string_view PSK_TEXT_1 = GANTREL_PSK_TEXT_1;
inline constexpr std::string_view PSK_IDENTITY = GANTREL_PSK_IDENTITY;
inline constexpr std::string_view PSK_TEXT_3 = GANTREL_PSK_TEXT_3;
static_assert(PSK_TEXT_1.size() == 14 && PSK_IDENTITY.size() == 8 && PSK_TEXT_3.size() == 10,
              "the pre-shared key texts are 14, 8 and 10 bytes long");
inline constexpr size_t kPskSize = 32;

// TLS 1.2 pre-shared-key suites with SM4-128-GCM and SM3, in the server's
// order of preference, ending with the terminator mbedtls expects.
inline constexpr int kCipherSuites[] = {0xE027, 0xE025, 0xE026, 0xE024, 0};

}  // namespace gantrel
