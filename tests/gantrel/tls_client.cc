#include "tls_client.h"

#include <mbedtls/error.h>

#include <fmt/format.h>

#include "gantrel/psk.h"

namespace test_ca {

std::string TlsFailure::to_string() const {
  return code == 0 ? "end of stream" : gantrel::tls_error_text(code);
}

// Each entry departs from the default options in one respect, so its refusal has a single cause.
// server_error is what the server's handshake reports, not what the client sees.
std::vector<RefusedClient> refused_clients() {
  std::vector<RefusedClient> clients(6);
  clients[0].name = "another key";
  clients[0].options.psk_text_3 = "other-key!";
  clients[0].server_error = MBEDTLS_ERR_SSL_INVALID_MAC;
  clients[1].name = "another identity";
  clients[1].options.identity = "someone!";
  // The identity also goes into the key, but the server rejects the unknown name before any key is
  // compared.
  clients[1].server_error = MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY;
  clients[2].name = "only 0xE026";
  clients[2].options.suites = {0xE026};
  // This suite is known to both sides but cannot be used, while the last entry has no suite in
  // common with the server; hence the two different codes.
  clients[2].server_error = MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE;
  clients[3].name = "only TLS 1.0";
  clients[3].options.min_minor_version = clients[3].options.max_minor_version = MBEDTLS_SSL_MINOR_VERSION_1;
  clients[3].server_error = MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
  clients[4].name = "only TLS 1.1";
  clients[4].options.min_minor_version = clients[4].options.max_minor_version = MBEDTLS_SSL_MINOR_VERSION_2;
  clients[4].server_error = MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
  clients[5].name = "only a suite gantrel does not offer";
  clients[5].options.suites = {MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256};
  clients[5].server_error = MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN;
  return clients;
}

// Initialising all four contexts here lets the destructor free them whichever step of handshake
// fails.
TlsClient::TlsClient() {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ssl_config_init(&config_);
  mbedtls_ssl_init(&ssl_);
}

TlsClient::~TlsClient() {
  // Freed in reverse order, since the session refers to the configuration and that to the
  // generator.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&config_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

TlsResult<std::unique_ptr<TlsClient>> TlsClient::handshake(const TlsOptions& options,
                                                           gantrel::TlsTransport transport) {
  std::unique_ptr<TlsClient> client(new TlsClient());
  auto fail = [](int rc) { return tee_base::err(TlsFailure{rc}); };
  if (int rc = mbedtls_ctr_drbg_seed(&client->drbg_, mbedtls_entropy_func, &client->entropy_,
                                     nullptr, 0)) {
    return fail(rc);
  }
  auto key = gantrel::derive_psk(options.psk_text_1, options.identity, options.psk_text_3);
  // TlsFailure holds only a number, so a failed derivation is reported under a fitting mbedtls
  // code.
  if (!key.ok()) return fail(MBEDTLS_ERR_MD_BAD_INPUT_DATA);
  mbedtls_ssl_config* config = &client->config_;
  if (int rc = mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_CLIENT,
                                           MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT)) {
    return fail(rc);
  }
  mbedtls_ssl_conf_rng(config, mbedtls_ctr_drbg_random, &client->drbg_);
  mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, options.min_minor_version);
  mbedtls_ssl_conf_max_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, options.max_minor_version);
  client->suites_ = options.suites;
  // mbedtls keeps a pointer to this list and reads up to the 0, so {0xE024, 0xE027} becomes
  // {0xE024, 0xE027, 0}. It lives in the client and must not change after the next call.
  client->suites_.push_back(0);
  mbedtls_ssl_conf_ciphersuites(config, client->suites_.data());
  mbedtls_ssl_conf_user_id(config, options.user_id);
  if (int rc = mbedtls_ssl_conf_psk(config, key->data(), key->size(),
                                    reinterpret_cast<const unsigned char*>(options.identity.data()),
                                    options.identity.size())) {
    return fail(rc);
  }
  if (int rc = mbedtls_ssl_setup(&client->ssl_, config)) return fail(rc);
  mbedtls_ssl_set_bio(&client->ssl_, transport.context, transport.send, transport.recv, nullptr);
  // Called once, so a "want read" or "want write" result counts as failure; the transport's
  // callbacks have to block.
  if (int rc = mbedtls_ssl_handshake(&client->ssl_)) return fail(rc);
  return client;
}

int TlsClient::ciphersuite() const {
  return mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&ssl_));
}

TlsResult<void> TlsClient::read_exact(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    // One call may return less than asked: for 513 bytes sent as 512 and 1, the loop runs twice.
    // On failure the buffer may be partly filled.
    int rc = mbedtls_ssl_read(&ssl_, buffer.data() + done, buffer.size() - done);
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return tee_base::err(TlsFailure{0});
    if (rc < 0) return tee_base::err(TlsFailure{rc});
    done += static_cast<size_t>(rc);
  }
  return {};
}

TlsResult<void> TlsClient::write(std::span<const uint8_t> bytes) {
  int rc = mbedtls_ssl_write(&ssl_, bytes.data(), bytes.size());
  if (rc < 0) return tee_base::err(TlsFailure{rc});
  // A short write is an error and the rest is not sent.
  if (static_cast<size_t>(rc) != bytes.size()) return tee_base::err(TlsFailure{MBEDTLS_ERR_SSL_BAD_INPUT_DATA});
  return {};
}

TlsResult<void> TlsClient::warning_alert(uint8_t description) {
  if (int rc = mbedtls_ssl_send_alert_message(&ssl_, MBEDTLS_SSL_ALERT_LEVEL_WARNING, description)) {
    return tee_base::err(TlsFailure{rc});
  }
  return {};
}

TlsResult<void> TlsClient::close_notify() {
  if (int rc = mbedtls_ssl_close_notify(&ssl_)) return tee_base::err(TlsFailure{rc});
  return {};
}

}  // namespace test_ca
