// The TLS client side of the test CA, on the same patched mbedtls as gantrel:
// pre-shared key from three texts (by default this build's settings), the
// SM suites it offers, the versions it allows and its hello user identity are
// all choices of the test. Runs over any byte stream given as callbacks.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gantrel/constants.h"
#include "gantrel/tls.h"
#include "tee/result.h"

namespace test_ca {

struct TlsOptions {
  std::string psk_text_1{gantrel::PSK_TEXT_1};
  std::string identity{gantrel::PSK_IDENTITY};
  std::string psk_text_3{gantrel::PSK_TEXT_3};
  // Offered in this order.
  std::vector<int> suites{0xE024, 0xE025, 0xE026, 0xE027};
  int min_minor_version = MBEDTLS_SSL_MINOR_VERSION_3;
  int max_minor_version = MBEDTLS_SSL_MINOR_VERSION_3;
  uint64_t user_id = 0x1122334455667788;
};

// CAs that gantrel must refuse at the handshake, each with its name and the
// error of gantrel's handshake: another key, another identity, only 0xE026
// (it needs a certificate), only TLS 1.0 or 1.1, only a suite gantrel does not
// offer.
struct RefusedClient {
  const char* name;
  TlsOptions options;
  int server_error;
};
std::vector<RefusedClient> refused_clients();

// A failed mbedtls call: its code (0 when the peer ended the stream).
struct TlsFailure {
  int code;
  std::string to_string() const;
};

template <class T>
using TlsResult = tee_base::Result<T, TlsFailure>;

class TlsClient {
 public:
  // Configures and runs the handshake; the transport must outlive the client.
  static TlsResult<std::unique_ptr<TlsClient>> handshake(const TlsOptions& options,
                                                         gantrel::TlsTransport transport);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  int ciphersuite() const;
  // Fills buffer; the end of the stream or a close-notify is TlsFailure{0}.
  TlsResult<void> read_exact(std::span<uint8_t> buffer);
  // One mbedtls_ssl_write per call (at most 16 KiB: one record).
  TlsResult<void> write(std::span<const uint8_t> bytes);
  TlsResult<void> close_notify();
  // A warning alert with that description (100: no_renegotiation).
  TlsResult<void> warning_alert(uint8_t description);

 private:
  TlsClient();

  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config config_;
  mbedtls_ssl_context ssl_;
  std::vector<int> suites_;
};

}  // namespace test_ca
