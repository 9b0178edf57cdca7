#include "gantrel/tls.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
// mbedtls_ssl_flush_output lives in the library's internal header, which is
// not written for our warning level.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <mbedtls/ssl_internal.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "gantrel/constants.h"
#include "gantrel/psk.h"

namespace gantrel {
namespace {

ClientChannelError channel_error(int rc) {
  switch (rc) {
    case 0:
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
      return {ClientChannelErrorKind::EndOfStream,
              tee_base::IoError::from_kind(tee_base::IoErrorKind::UnexpectedEof)};
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE:
      return {ClientChannelErrorKind::WouldBlock,
              tee_base::IoError::from_kind(tee_base::IoErrorKind::WouldBlock)};
    case MBEDTLS_ERR_NET_CONN_RESET:
      return {ClientChannelErrorKind::ConnectionReset, TlsError{rc}};
    default:
      return {ClientChannelErrorKind::Other, TlsError{rc}};
  }
}

// mbedtls asks to be called again with these; the transport blocks, so they
// come only from records that carried no application data (a warning alert
// among them) and never mean that the call would block.
bool call_again(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

// One connection's TLS context over the shared configuration.
class TlsSession final : public ClientChannel {
 public:
  TlsSession() { mbedtls_ssl_init(&ssl_); }
  ~TlsSession() override {
    // attached_ is set only once the callbacks are in place, so a session whose setup failed does
    // not try to send a close-notify.
    if (attached_) {
      mbedtls_ssl_close_notify(&ssl_);  // the peer may have gone: the result does not matter
      mbedtls_ssl_set_bio(&ssl_, nullptr, nullptr, nullptr, nullptr);
    }
    mbedtls_ssl_free(&ssl_);
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Result<void> handshake(const TlsServerConfig& config, TlsTransport transport) {
    if (int rc = mbedtls_ssl_setup(&ssl_, config.get()); rc != 0) return tee_base::err(TlsError{rc});
    if (int rc = mbedtls_ssl_session_reset(&ssl_); rc != 0) return tee_base::err(TlsError{rc});
    transport_ = transport;
    mbedtls_ssl_set_bio(&ssl_, this, &TlsSession::send, &TlsSession::receive, nullptr);
    attached_ = true;
    // A context fresh from its reset has nothing queued, so this sends no
    // byte: it makes the handshake start on an empty output buffer, and it
    // fails at once if the transport is missing, before the handshake waits
    // for the client's hello.
    if (int rc = mbedtls_ssl_flush_output(&ssl_); rc != 0) return tee_base::err(TlsError{rc});
    int rc;
    do rc = mbedtls_ssl_handshake(&ssl_);
    while (call_again(rc));
    if (rc != 0) return tee_base::err(TlsError{rc});
    return {};
  }

  // Ends only at a close-notify, a fatal alert or the transport's end: an
  // empty application-data record (mbedtls hands it out as a read of 0 bytes)
  // and a record without application data are read past.
  tee_base::Result<void, ClientChannelError> read_exact(std::span<uint8_t> buffer) override {
    size_t done = 0;
    while (done < buffer.size()) {
      int rc = mbedtls_ssl_read(&ssl_, buffer.data() + done, buffer.size() - done);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
      } else if (call_again(rc) || (rc == 0 && !transport_ended_)) {
        continue;
      } else {
        return tee_base::err(channel_error(rc));
      }
    }
    return {};
  }

  tee_base::Result<void, ClientChannelError> write_all(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      int rc = mbedtls_ssl_write(&ssl_, bytes.data() + done, bytes.size() - done);
      if (call_again(rc)) continue;
      if (rc < 0) return tee_base::err(channel_error(rc));
      done += static_cast<size_t>(rc);
    }
    return {};
  }

 private:
  static int send(void* context, const unsigned char* bytes, size_t length) {
    auto* session = static_cast<TlsSession*>(context);
    return session->transport_.send(session->transport_.context, bytes, length);
  }
  // The transport's receive, noting when it reports the end of the stream.
  static int receive(void* context, unsigned char* buffer, size_t length) {
    auto* session = static_cast<TlsSession*>(context);
    int rc = session->transport_.recv(session->transport_.context, buffer, length);
    if (rc == 0) session->transport_ended_ = true;
    return rc;
  }

  mbedtls_ssl_context ssl_;
  TlsTransport transport_{};
  bool attached_ = false;
  bool transport_ended_ = false;
};

}  // namespace

TlsServerConfig::TlsServerConfig() {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ssl_config_init(&config_);
}

TlsServerConfig::~TlsServerConfig() {
  mbedtls_ssl_config_free(&config_);  // wipes the key it holds
  // The generator keeps a pointer to entropy_, so it is freed first.
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

Result<std::shared_ptr<const TlsServerConfig>> TlsServerConfig::create() {
  // Built in place on the heap because the parts point at each other: drbg_ at entropy_, and
  // config_ at drbg_. Moving the object later would leave those pointers dangling.
  std::shared_ptr<TlsServerConfig> tls(new TlsServerConfig());
  if (int rc = mbedtls_ctr_drbg_seed(&tls->drbg_, mbedtls_entropy_func, &tls->entropy_, nullptr, 0);
      rc != 0) {
    return tee_base::err(TlsError{rc});
  }
  TEE_TRY_ASSIGN(Psk key, generate_psk());
  mbedtls_ssl_config* config = &tls->config_;
  // Cannot fail for these arguments.
  mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                              MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(config, mbedtls_ctr_drbg_random, &tls->drbg_);
  // Version 3.3 on the wire is TLS 1.2; setting it as both minimum and maximum allows no other
  // version.
  mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // mbedtls stores this pointer, so the list must outlive the configuration and end with a zero.
  mbedtls_ssl_conf_ciphersuites(config, kCipherSuites);
  int rc = mbedtls_ssl_conf_psk(config, key.data(), key.size(),
                                reinterpret_cast<const unsigned char*>(PSK_IDENTITY.data()),
                                PSK_IDENTITY.size());
  // Wiped before rc is checked, so that the local key is cleared on failure too.
  mbedtls_platform_zeroize(key.data(), key.size());  // the configuration holds its own copy
  if (rc != 0) return tee_base::err(TlsError{rc});
  return std::shared_ptr<const TlsServerConfig>(std::move(tls));
}

Result<void> serve_tls_connection(const TlsServerConfig& config, TlsTransport transport,
                                  const TARegistry& registry, const TaConnector& connect_ta,
                                  const std::function<bool()>& handshake_ended) {
  TlsSession session;
  auto shaken = session.handshake(config, transport);
  if (handshake_ended()) {
    return tee_base::err(tee_base::IoError::with_message(
        tee_base::IoErrorKind::TimedOut,
        fmt::format("TLS handshake not finished within {} s", kHandshakeTimeoutSeconds)));
  }
  TEE_TRY(shaken);
  return relay_requests(session, registry, connect_ta);
}

}  // namespace gantrel
