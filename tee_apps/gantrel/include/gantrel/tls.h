// gantrel's TLS: one server configuration shared by every CA connection, and
// the TLS server side of one connection over a byte stream given as mbedtls
// transport callbacks.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <functional>
#include <memory>

#include "gantrel/error.h"
#include "gantrel/protocol.h"

namespace gantrel {

// TLS 1.2 only, the pre-shared-key suites with SM4-128-GCM and SM3 (0xE027,
// 0xE025, 0xE026, 0xE024 in this order of preference), the key of
// generate_psk with the identity PSK_IDENTITY, random numbers from one
// CTR-DRBG seeded from the system's entropy. Nothing else is configured: no
// certificate (so 0xE026 is never chosen), no session cache, no time-out.
// Complete when create() returns and only read afterwards, by any number of
// connection threads; the generator locks itself for each draw.
class TlsServerConfig {
 public:
  static Result<std::shared_ptr<const TlsServerConfig>> create();

  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  ~TlsServerConfig();

  const mbedtls_ssl_config* get() const { return &config_; }

 private:
  TlsServerConfig();

  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config config_;
};

// The connection's byte stream as mbedtls transport callbacks; `context` is
// passed to both.
struct TlsTransport {
  void* context;
  mbedtls_ssl_send_t* send;
  mbedtls_ssl_recv_t* recv;
};

// Serves one CA connection: the TLS handshake, then relay_requests over the
// TLS channel. Before it returns it sends a close-notify (its result does not
// matter) and detaches the transport; the caller then closes the stream. A
// failed handshake returns the library error. `handshake_ended` is called
// once the handshake has ended either way; when it answers true (the
// handshake ran out of time and its stream was shut down) the connection
// ends with a time-out error.
Result<void> serve_tls_connection(const TlsServerConfig& config, TlsTransport transport,
                                  const TARegistry& registry, const TaConnector& connect_ta,
                                  const std::function<bool()>& handshake_ended);

}  // namespace gantrel
