// TLS 1.2 with the SM2 key exchange (suite 0xE013) between the patched
// library's client and server over a socketpair: SM2 certificates made by
// OpenSSL and keys read from PEM files, the premaster secret beside the sm2
// module run alone, the messages' bytes (their signatures checked by
// OpenSSL), the failures of both sides, the signature_algorithms extension
// and ClientHellos that once made the server sign parameters it never wrote.
#include <mbedtls/debug.h>
#include <mbedtls/pk.h>
#include <mbedtls/sm2.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "sm2_x509_ref.h"
#include "tls_peer.h"

namespace {

using sm_test::Bytes;
using sm_test::exchange;
using sm_test::from_hex;
using sm_test::openssl_digest;
using sm_test::TlsPeer;

constexpr int kSm2Suite = MBEDTLS_TLS_SM2_WITH_SM4_128_GCM_SM3;
constexpr uint64_t kClientId = 0x1122334455667788;
constexpr uint64_t kServerId = 0x0102030405060708;

constexpr unsigned char kCertificate = MBEDTLS_SSL_HS_CERTIFICATE;
constexpr unsigned char kServerKeyExchange = MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE;
constexpr unsigned char kClientKeyExchange = MBEDTLS_SSL_HS_CLIENT_KEY_EXCHANGE;

#if defined(MBEDTLS_SSL_KEEP_PEER_CERTIFICATE)
constexpr bool kKeepsPeerCertificate = true;
#else
constexpr bool kKeepsPeerCertificate = false;
#endif

const mbedtls_ecp_group_id kSm2Only[] = {MBEDTLS_ECP_DP_SM2P256R1, MBEDTLS_ECP_DP_NONE};

// The keys and certificates, made once per test suite: an SM2 root, SM2
// server and client leaves (keyUsage digitalSignature), server leaves
// without digitalSignature and without keyUsage, a P-256 server leaf and an
// RSA client leaf; key files are written as PKCS#8 or SEC1 PEM when a test
// reads them.
struct Pki {
  sm_test::Pkey root_key = sm_test::sm2_keygen();
  sm_test::Pkey server_key = sm_test::sm2_keygen();
  sm_test::Pkey client_key = sm_test::sm2_keygen();
  sm_test::Pkey p256_key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Bytes root = sm_test::make_cert("SM2 Root", root_key.get(), "SM2 Root", root_key.get(), 1, true);
  Bytes server = leaf("server", server_key.get(), 2, "critical,digitalSignature");
  Bytes client = leaf("client", client_key.get(), 3, "critical,digitalSignature");
  Bytes server_no_signing = leaf("server", server_key.get(), 4, "critical,keyEncipherment");
  Bytes server_no_key_usage = leaf("server", server_key.get(), 5, nullptr);
  Bytes p256_server = leaf("server", p256_key.get(), 6, "critical,digitalSignature");
  sm_test::Pkey rsa_key = sm_test::rsa_keygen();
  Bytes rsa_client = leaf("client", rsa_key.get(), 7, "critical,digitalSignature");
  sm_test::TempDir dir;

  Bytes leaf(const std::string& cn, EVP_PKEY* key, long serial, const char* usage) const {
    return sm_test::make_cert(cn, key, "SM2 Root", root_key.get(), serial, false, usage);
  }
  std::string key_file(EVP_PKEY* key, bool sec1, const std::string& name) const {
    return dir.write(name, sec1 ? sm_test::pem("EC PRIVATE KEY", sm_test::sec1_der(key))
                                : sm_test::pem("PRIVATE KEY", sm_test::pkcs8_der(key)));
  }
};

// A certificate chain (the leaf, then the root) and its key, read the way an
// application reads them: the key from its PEM file.
struct Credentials {
  Credentials(const Pki& pki, const Bytes& leaf, EVP_PKEY* key, bool sec1) {
    EXPECT_EQ(crt.add(leaf), 0);
    EXPECT_EQ(crt.add(pki.root), 0);
    const std::string file = pki.key_file(key, sec1, "key" + std::to_string(++files));
    EXPECT_EQ(mbedtls_pk_parse_keyfile(&pk, file.c_str(), nullptr), 0);
  }
  sm_test::Crt crt;
  sm_test::Pk held_key;
  mbedtls_x509_crt& chain = crt.c;
  mbedtls_pk_context& pk = held_key.v;
  static inline int files = 0;
};

// What one side's SM2 context held right after its ClientKeyExchange step.
struct KxValues {
  bool seen = false;
  Bytes z, d, q, qp;  // K as 32 bytes, own ephemeral pair, the peer's point
};

void watch_key_exchange(TlsPeer& peer, KxValues& values) {
  peer.on_step = [&values](const mbedtls_ssl_context& ssl) {
    if (values.seen || ssl.handshake == nullptr || ssl.state != MBEDTLS_SSL_CERTIFICATE_VERIFY) return;
    const mbedtls_sm2_context& kx = ssl.handshake->sm2_ctx;
    values.seen = true;
    values.z = sm_test::mpi_field(kx.z);
    values.d = sm_test::mpi_field(kx.d);
    values.q = sm_test::point_bytes(kx.grp, kx.Q);
    values.qp = sm_test::point_bytes(kx.grp, kx.Qp);
  };
}

// The sm2 module's exchange alone, with one side's keys, ephemeral pair and
// identities and the peer's static key and ephemeral point: its premaster.
Bytes premaster_alone(int role, const mbedtls_pk_context& own, const mbedtls_pk_context& peer, uint64_t own_id,
                      uint64_t peer_id, const KxValues& values) {
  sm_test::Sm2Exchange exchange;
  mbedtls_sm2_context& kx = exchange.ctx;
  EXPECT_EQ(mbedtls_sm2_setup(&kx, MBEDTLS_ECP_DP_SM2P256R1), 0);
  EXPECT_EQ(mbedtls_sm2_set_key(&kx, mbedtls_pk_ec(own)), 0);
  EXPECT_EQ(mbedtls_sm2_set_peerkey(&kx, mbedtls_pk_ec(peer)), 0);
  kx.own_id = own_id;
  kx.peer_id = peer_id;
  EXPECT_EQ(mbedtls_mpi_read_binary(&kx.d, values.d.data(), values.d.size()), 0);
  EXPECT_EQ(mbedtls_ecp_point_read_binary(&kx.grp, &kx.Q, values.q.data(), values.q.size()), 0);
  EXPECT_EQ(mbedtls_ecp_point_read_binary(&kx.grp, &kx.Qp, values.qp.data(), values.qp.size()), 0);
  Bytes pms(32);
  size_t len = 0;
  sm_test::SeededRng blinding(3);
  EXPECT_EQ(mbedtls_sm2_z(&kx, role), 0);
  EXPECT_EQ(mbedtls_sm2_calc_secret(&kx, &len, pms.data(), pms.size(), sm_test::SeededRng::call, &blinding), 0);
  pms.resize(len);
  return pms;
}

// The body of the first handshake message of a type in a side's flights.
std::optional<Bytes> message_body(const TlsPeer& peer, unsigned char type) {
  for (const Bytes& m : sm_test::handshake_messages(peer.sent)) {
    if (!m.empty() && m[0] == type) return Bytes(m.begin() + 4, m.end());
  }
  return std::nullopt;
}

// The alert a side sent last, or -1.
int alert_sent(const TlsPeer& peer) {
  const auto records = sm_test::split_records(peer.sent);
  if (records.empty() || records.back().type != MBEDTLS_SSL_MSG_ALERT || records.back().payload.size() != 2) {
    return -1;
  }
  return records.back().payload[1];
}

// The content behind its 3-byte length, as handshake messages and
// certificate lists carry it.
Bytes with_u24_length(const Bytes& content) {
  const size_t n = content.size();
  Bytes out;
  out.push_back(static_cast<unsigned char>(n >> 16));
  out.push_back(static_cast<unsigned char>(n >> 8));
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Rewrites, on its way to the peer, the first plaintext handshake message of
// one type that one side sends.
struct Tamper {
  int from;  // MBEDTLS_SSL_IS_CLIENT or MBEDTLS_SSL_IS_SERVER
  unsigned char type;
  void (*edit)(Bytes& body);
};

// Applies the edits: a side's bytes wait in the peer's end of the
// socketpair, so they are read there and written again from the side's end.
class Relay {
 public:
  Relay(sm_test::SocketPair& pair, std::vector<Tamper> edits) : pair_(pair), edits_(std::move(edits)) {}
  void operator()() {
    for (int from : {MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_IS_SERVER}) {
      if (std::none_of(edits_.begin(), edits_.end(), [from](const Tamper& t) { return t.from == from; })) continue;
      const bool from_client = from == MBEDTLS_SSL_IS_CLIENT;
      const Bytes stream = sm_test::drain(pair_.fds[from_client ? 1 : 0]);
      if (!stream.empty()) sm_test::write_all(pair_.fds[from_client ? 0 : 1], rewrite(from, stream));
    }
  }

 private:
  Bytes rewrite(int from, const Bytes& stream) {
    Bytes out;
    size_t at = 0;
    while (at + 5 <= stream.size()) {
      const size_t len = size_t{stream[at + 3]} << 8 | stream[at + 4];
      if (at + 5 + len > stream.size()) break;
      Bytes payload(stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
      if (stream[at] == MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC) encrypted_[from] = true;
      for (Tamper& t : edits_) {
        if (t.from != from || t.edit == nullptr || encrypted_[from] || stream[at] != MBEDTLS_SSL_MSG_HANDSHAKE ||
            payload[0] != t.type) {
          continue;
        }
        Bytes body(payload.begin() + 4, payload.end());
        t.edit(body);
        payload = sm_test::concat({{t.type}, with_u24_length(body)});
        t.edit = nullptr;  // once
      }
      out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                 stream.begin() + static_cast<std::ptrdiff_t>(at + 3));
      out.push_back(static_cast<unsigned char>(payload.size() >> 8));
      out.push_back(static_cast<unsigned char>(payload.size()));
      out.insert(out.end(), payload.begin(), payload.end());
      at += 5 + len;
    }
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
    return out;
  }

  sm_test::SocketPair& pair_;
  std::vector<Tamper> edits_;
  bool encrypted_[2] = {false, false};
};

Pki* the_pki = nullptr;

// One SM2 handshake's set-up: both sides TLS 1.2 with 0xE013 only, the SM2
// root trusted, certificates required both ways, user identities set, the
// client announcing only sm2p256r1 and the server keeping the default
// curve list; every side keeps its debug lines.
class Sm2Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_pki = new Pki;
    mbedtls_debug_set_threshold(3);
  }
  static void TearDownTestSuite() {
    mbedtls_debug_set_threshold(0);
    delete the_pki;
    the_pki = nullptr;
  }

  Sm2Tls() { EXPECT_EQ(ca_.add(pki().root), 0); }

  static const Pki& pki() { return *the_pki; }

  // The connection, configured; own certificates are added by the caller.
  std::unique_ptr<sm_test::Connection> connection() {
    auto conn = std::make_unique<sm_test::Connection>();
    for (TlsPeer* peer : {&conn->client, &conn->server}) {
      mbedtls_ssl_conf_min_version(&peer->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
      mbedtls_ssl_conf_max_version(&peer->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
      peer->set_suites({kSm2Suite});
      mbedtls_ssl_conf_ca_chain(&peer->conf, &ca_.c, nullptr);
      mbedtls_ssl_conf_authmode(&peer->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
      peer->capture_debug();
    }
    mbedtls_ssl_conf_user_id(&conn->client.conf, kClientId);
    mbedtls_ssl_conf_user_id(&conn->server.conf, kServerId);
    mbedtls_ssl_conf_curves(&conn->client.conf, kSm2Only);
    return conn;
  }

  static void own(TlsPeer& peer, Credentials& credentials) {
    ASSERT_EQ(mbedtls_ssl_conf_own_cert(&peer.conf, &credentials.chain, &credentials.pk), 0);
  }

  sm_test::Crt ca_;
};

// --- Whole handshakes ---------------------------------------------------------

struct SuccessCase {
  const char* name;
  bool sec1;  // key files as SEC1 (else PKCS#8)
  std::vector<mbedtls_ecp_group_id> client_curves, server_curves;  // empty: the library's defaults
  // The server's certificates in the order configured; the last is the
  // one it must choose.
  std::vector<const Bytes Pki::*> server_leaves = {&Pki::server};
};

class Sm2Handshake : public Sm2Tls, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(Sm2Handshake, AgreesOnTheSm2PremasterAndCarriesDataBothWays) {
  const SuccessCase& c = GetParam();
  std::vector<std::unique_ptr<Credentials>> server_creds;
  for (auto leaf : c.server_leaves) {
    server_creds.push_back(std::make_unique<Credentials>(pki(), pki().*leaf, pki().server_key.get(), c.sec1));
  }
  const Credentials& chosen = *server_creds.back();
  Credentials client_cred(pki(), pki().client, pki().client_key.get(), c.sec1);
  for (const Credentials* cred : std::initializer_list<const Credentials*>{&chosen, &client_cred}) {
    ASSERT_EQ(mbedtls_pk_get_type(&cred->pk), MBEDTLS_PK_SM2);
    ASSERT_EQ(mbedtls_pk_check_pair(&cred->chain.pk, &cred->pk), 0);
  }
  std::vector<mbedtls_ecp_group_id> client_curves = c.client_curves, server_curves = c.server_curves;
  client_curves.push_back(MBEDTLS_ECP_DP_NONE);
  server_curves.push_back(MBEDTLS_ECP_DP_NONE);

  // Twice with the same credentials: releasing the first handshake leaves
  // the static keys it borrowed intact for the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto conn = connection();
    TlsPeer &client = conn->client, &server = conn->server;
    own(client, client_cred);
    for (auto& cred : server_creds) own(server, *cred);
    mbedtls_ssl_conf_curves(&client.conf, client_curves.size() > 1 ? client_curves.data() : mbedtls_ecp_grp_id_list());
    if (server_curves.size() > 1) mbedtls_ssl_conf_curves(&server.conf, server_curves.data());
    mbedtls_ssl_conf_extended_master_secret(&client.conf, MBEDTLS_SSL_EXTENDED_MS_DISABLED);
    sm_test::ExportedKeys exported;
    mbedtls_ssl_conf_export_keys_ext_cb(&client.conf, sm_test::export_keys, &exported);
    KxValues client_kx, server_kx;
    watch_key_exchange(client, client_kx);
    watch_key_exchange(server, server_kx);

    const auto outcome = conn->handshake();
    ASSERT_EQ(outcome.client, 0);
    ASSERT_EQ(outcome.server, 0);
    EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&client.ssl)), kSm2Suite);
    // This binary's setting: the peer's chain kept, or only its key while
    // the handshake lasted.
    EXPECT_EQ(mbedtls_ssl_get_peer_cert(&client.ssl) != nullptr, kKeepsPeerCertificate);
    const Bytes ske = message_body(server, kServerKeyExchange).value();
    EXPECT_EQ(Bytes(ske.begin(), ske.begin() + 3), from_hex("030029")) << "sm2p256r1 named";
    const Bytes server_certs = message_body(server, kCertificate).value();
    const Bytes leaf(chosen.chain.raw.p, chosen.chain.raw.p + chosen.chain.raw.len);
    const auto first = server_certs.begin() + 6;  // past the list's and the first certificate's lengths
    EXPECT_EQ(Bytes(first, first + static_cast<std::ptrdiff_t>(leaf.size())), leaf)
        << "the server sends the certificate it chose";

    // Both sides hold the same K; the premaster is 16 zero bytes and K, as
    // the sm2 module computes it alone from each side's values.
    ASSERT_TRUE(client_kx.seen && server_kx.seen);
    EXPECT_EQ(client_kx.z, server_kx.z);
    EXPECT_EQ(client_kx.qp, server_kx.q);
    EXPECT_EQ(server_kx.qp, client_kx.q);
    const Bytes premaster = client_kx.z;
    EXPECT_EQ(Bytes(premaster.begin(), premaster.begin() + 16), Bytes(16, 0));
    EXPECT_EQ(premaster_alone(0, client_cred.pk, chosen.chain.pk, kClientId, kServerId, client_kx), premaster);
    EXPECT_EQ(premaster_alone(1, chosen.pk, client_cred.chain.pk, kServerId, kClientId, server_kx), premaster);

    // ... and it is the premaster the keys come from.
    Bytes seed = exported.client_random;
    seed.insert(seed.end(), exported.server_random.begin(), exported.server_random.end());
    Bytes master(48);
    ASSERT_EQ(mbedtls_ssl_tls_prf(MBEDTLS_SSL_TLS_PRF_SHA256, premaster.data(), premaster.size(), "master secret",
                                  seed.data(), seed.size(), master.data(), master.size()),
              0);
    EXPECT_EQ(master, exported.master);

    exchange(client, server, "request over 0xE013");
    exchange(server, client, "reply over 0xE013");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KeysAndCurves, Sm2Handshake,
    ::testing::Values(SuccessCase{"pkcs8_client_names_sm2_only", false, {MBEDTLS_ECP_DP_SM2P256R1}, {}},
                      SuccessCase{"sec1_server_prefers_sm2",
                                  true,
                                  {MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SM2P256R1},
                                  {MBEDTLS_ECP_DP_SM2P256R1, MBEDTLS_ECP_DP_SECP384R1}},
                      // A leaf whose keyUsage lacks digitalSignature is passed
                      // over; one without the extension is taken.
                      SuccessCase{"key_usage_decides_the_certificate",
                                  false,
                                  {MBEDTLS_ECP_DP_SM2P256R1},
                                  {},
                                  {&Pki::server_no_signing, &Pki::server_no_key_usage}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Failures -----------------------------------------------------------------

// The offset of the hash byte in an SM2 ServerKeyExchange body.
size_t ske_hash_at(const Bytes& body) { return 4 + size_t{body[3]}; }

// A Certificate body with another leaf (and the root).
template <const Bytes Pki::*Leaf>
void certificate_of(Bytes& body) {
  body = with_u24_length(sm_test::concat({with_u24_length(the_pki->*Leaf), with_u24_length(the_pki->root)}));
}

constexpr int kAnyFailure = 1;  // some failure, not a wait
constexpr int kNoMessage = -1;
constexpr int kUnchecked = -2;
constexpr int kClient = MBEDTLS_SSL_IS_CLIENT, kServer = MBEDTLS_SSL_IS_SERVER;

struct FailureCase {
  const char* name;
  void (*set_up)(TlsPeer& client, TlsPeer& server) = nullptr;
  bool client_has_certificate = true;
  const Bytes Pki::*server_leaf = &Pki::server;
  bool rsa_client = false;  // the client's certificate and key RSA
  std::vector<Tamper> edits = {};
  int client_result, server_result;
  const char* logged;            // a debug line of the side that fails
  int alert_by = kUnchecked;     // the side whose last record is checked
  int alert = -1;                // the alert it sent, or -1: none
  const char* named_curve = nullptr;          // the ServerKeyExchange's, hex
  int client_certificates = kUnchecked;  // 1 if listed, 0 if the list is empty; kNoMessage: no Certificate
};

class Sm2Failure : public Sm2Tls, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Sm2Failure, EndsTheHandshakeWhereItShould) {
  const FailureCase& c = GetParam();
  Credentials server_cred(pki(), pki().*c.server_leaf, pki().server_key.get(), false);
  Credentials client_cred(pki(), c.rsa_client ? pki().rsa_client : pki().client,
                          c.rsa_client ? pki().rsa_key.get() : pki().client_key.get(), !c.rsa_client);
  auto conn = connection();
  TlsPeer &client = conn->client, &server = conn->server;
  own(server, server_cred);
  if (c.client_has_certificate) own(client, client_cred);
  if (c.set_up != nullptr) c.set_up(client, server);
  Relay relay(conn->pair, c.edits);

  const auto outcome = conn->handshake(relay);
  for (auto [got, expected] :
       {std::pair{outcome.client, c.client_result}, std::pair{outcome.server, c.server_result}}) {
    if (expected == kAnyFailure) {
      EXPECT_TRUE(got != 0 && !sm_test::waiting(got)) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_TRUE(client.logged(c.logged) || server.logged(c.logged)) << c.logged;
  if (c.alert_by != kUnchecked) {
    EXPECT_EQ(alert_sent(c.alert_by == kClient ? client : server), c.alert);
  }
  if (c.named_curve != nullptr) {
    const Bytes ske = message_body(server, kServerKeyExchange).value();
    EXPECT_EQ(Bytes(ske.begin() + 1, ske.begin() + 3), from_hex(c.named_curve));
  }
  if (c.server_result == MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_CS ||
      c.server_result == MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_RP) {
    EXPECT_EQ(server.ssl.state, MBEDTLS_SSL_CLIENT_KEY_EXCHANGE) << "the server stays at the ClientKeyExchange";
  }
  if (c.client_certificates != kUnchecked) {
    const auto certs = message_body(client, kCertificate);
    EXPECT_EQ(certs ? static_cast<int>(certs->size() > 3) : kNoMessage, c.client_certificates);
    EXPECT_FALSE(message_body(client, MBEDTLS_SSL_HS_CERTIFICATE_VERIFY).has_value());
  }
}

const mbedtls_ecp_group_id kP256AndSm2[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SM2P256R1, MBEDTLS_ECP_DP_NONE};
const mbedtls_ecp_group_id kSm2AndP256[] = {MBEDTLS_ECP_DP_SM2P256R1, MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
const mbedtls_ecp_group_id kX25519Only[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_NONE};
const int kSha256Only[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_NONE};

// Set-ups of the cases below: the client's curve list, the server's demand
// for a client certificate.
template <const mbedtls_ecp_group_id* kCurves>
void client_curve_list(TlsPeer& client, TlsPeer&) {
  mbedtls_ssl_conf_curves(&client.conf, kCurves);
}

template <int kAuthmode>
void server_authmode(TlsPeer&, TlsPeer& server) {
  mbedtls_ssl_conf_authmode(&server.conf, kAuthmode);
}

constexpr int kWait = MBEDTLS_ERR_SSL_WANT_READ, kPeerAlert = MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE;
constexpr int kBadSke = MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE;
constexpr int kCkeSecret = MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_CS;

INSTANTIATE_TEST_SUITE_P(
    Cases, Sm2Failure,
    ::testing::Values(
        // The server's own key is useless without the client's, which only
        // a Certificate with a certificate brings.
        FailureCase{.name = "no_certificate_request",
                    .set_up = server_authmode<MBEDTLS_SSL_VERIFY_NONE>,
                    .client_result = kWait,
                    .server_result = kCkeSecret,
                    .logged = "mbedtls_sm2_calc_secret() returned",
                    .alert_by = kServer,
                    .client_certificates = kNoMessage},
        FailureCase{.name = "empty_client_certificate",
                    .set_up = server_authmode<MBEDTLS_SSL_VERIFY_OPTIONAL>,
                    .client_has_certificate = false,
                    .client_result = kWait,
                    .server_result = kCkeSecret,
                    .logged = "mbedtls_sm2_calc_secret() returned",
                    .alert_by = kServer,
                    .client_certificates = 0},
        // Both default lists: the server names secp521r1, whose numbers do
        // not fit Z's fields.
        FailureCase{.name = "default_curve_lists",
                    .set_up = [](TlsPeer& c, TlsPeer&) { mbedtls_ssl_conf_curves(&c.conf, mbedtls_ecp_grp_id_list()); },
                    .client_result = kCkeSecret,
                    .server_result = kWait,
                    .logged = "mbedtls_sm2_z() returned",
                    .alert_by = kClient,
                    .named_curve = "0019"},
        // secp256r1 passes the curve check, but the server's static key
        // lies on sm2p256r1.
        FailureCase{.name = "secp256r1_named",
                    .set_up = client_curve_list<kP256AndSm2>,
                    .client_result = kAnyFailure,
                    .server_result = kWait,
                    .logged = "mbedtls_sm2_calc_secret() returned",
                    .named_curve = "0017"},
        // Any curve of the client's list passes, even one on which the
        // exchange's point arithmetic does not run.
        FailureCase{.name = "x25519_named",
                    .set_up = client_curve_list<kX25519Only>,
                    .client_result = kAnyFailure,
                    .server_result = kWait,
                    .logged = "mbedtls_sm2_calc_secret() returned",
                    .named_curve = "001d"},
        FailureCase{.name = "curve_missing_from_the_client_list",
                    .edits = {{kServer, kServerKeyExchange, [](Bytes& b) { b[2] = 0x17; }}},
                    .client_result = kBadSke,
                    .server_result = kPeerAlert,
                    .logged = "bad server key exchange message (SM2 curve)",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER},
        FailureCase{.name = "ecdsa_signature_pair",
                    .edits = {{kServer, kServerKeyExchange,
                               [](Bytes& b) { b[ske_hash_at(b) + 1] = MBEDTLS_SSL_SIG_ECDSA; }}},
                    .client_result = kBadSke,
                    .server_result = kPeerAlert,
                    .logged = "bad server key exchange message",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER},
        // The server signs with SM3 whatever hash the client paired with SM2.
        FailureCase{.name = "sm3_not_offered",
                    .set_up = [](TlsPeer& c, TlsPeer&) { mbedtls_ssl_conf_sig_hashes(&c.conf, kSha256Only); },
                    .client_result = kBadSke,
                    .server_result = kPeerAlert,
                    .logged = "server used HashAlgorithm 7 that was not offered",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER},
        FailureCase{.name = "byte_after_the_signature",
                    .edits = {{kServer, kServerKeyExchange, [](Bytes& b) { b.push_back(0); }}},
                    .client_result = kBadSke,
                    .server_result = kPeerAlert,
                    .logged = "bad server key exchange message",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR},
        // A P-256 ECDSA server certificate (trusted, on a curve the client
        // accepts) under the SM2 signature pair (4, 4).
        FailureCase{.name = "p256_server_certificate",
                    .set_up =
                        [](TlsPeer& c, TlsPeer& s) {
                          mbedtls_ssl_conf_curves(&c.conf, kSm2AndP256);
                          mbedtls_ssl_conf_curves(&s.conf, kSm2Only);
                        },
                    .edits = {{kServer, kCertificate, certificate_of<&Pki::p256_server>},
                              {kServer, kServerKeyExchange,
                               [](Bytes& b) { b[ske_hash_at(b)] = MBEDTLS_SSL_HASH_SHA256; }}},
                    .client_result = MBEDTLS_ERR_SSL_PK_TYPE_MISMATCH,
                    .server_result = kPeerAlert,
                    .logged = "bad server key exchange message",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE},
        FailureCase{.name = "bad_signature",
                    .edits = {{kServer, kServerKeyExchange, [](Bytes& b) { b.back() ^= 1; }}},
                    .client_result = MBEDTLS_ERR_SM2_VERIFY_FAILED,
                    .server_result = kPeerAlert,
                    .logged = "mbedtls_pk_verify() returned",
                    .alert_by = kClient,
                    .alert = MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR},
        FailureCase{.name = "malformed_client_key_exchange",
                    .edits = {{kClient, kClientKeyExchange, [](Bytes& b) { b.push_back(0); }}},
                    .client_result = kWait,
                    .server_result = MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_RP,
                    .logged = "mbedtls_sm2_read_public() returned",
                    .alert_by = kServer},
        // Static keys must be EC key pairs, on both sides.
        FailureCase{.name = "rsa_own_certificate",
                    .rsa_client = true,
                    .client_result = MBEDTLS_ERR_SM2_BAD_INPUT_DATA,
                    .server_result = kWait,
                    .logged = "mbedtls_sm2_set_key() returned",
                    .alert_by = kClient,
                    .client_certificates = kNoMessage},
        FailureCase{.name = "rsa_peer_certificate",
                    .edits = {{kClient, kCertificate, certificate_of<&Pki::rsa_client>}},
                    .client_result = kWait,
                    .server_result = MBEDTLS_ERR_SM2_BAD_INPUT_DATA,
                    .logged = "mbedtls_sm2_set_peerkey() returned",
                    .alert_by = kServer},
        FailureCase{.name = "server_key_without_digital_signature",
                    .server_leaf = &Pki::server_no_signing,
                    .client_result = kPeerAlert,
                    .server_result = MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE,
                    .logged = "certificate mismatch: (extended) key usage extension",
                    .alert_by = kServer,
                    .alert = MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The messages' bytes ---------------------------------------------------

// ServerKeyExchange, CertificateRequest, ClientKeyExchange and
// CertificateVerify of a full handshake; OpenSSL checks both signatures as
// SM2 signatures of the plain digests (no Z).
TEST_F(Sm2Tls, MessagesOnTheWire) {
  Credentials server_cred(pki(), pki().server, pki().server_key.get(), false);
  Credentials client_cred(pki(), pki().client, pki().client_key.get(), false);
  auto conn = connection();
  TlsPeer &client = conn->client, &server = conn->server;
  own(client, client_cred);
  own(server, server_cred);
  const auto outcome = conn->handshake();
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);

  const auto client_msgs = sm_test::handshake_messages(client.sent);
  const auto server_msgs = sm_test::handshake_messages(server.sent);
  ASSERT_GE(client_msgs.size(), 4u);  // ClientHello, Certificate, ClientKeyExchange, CertificateVerify
  ASSERT_GE(server_msgs.size(), 5u);  // ServerHello, Certificate, ServerKeyExchange, CertificateRequest, Done
  const Bytes client_random(client_msgs[0].begin() + 14, client_msgs[0].begin() + 46);
  const Bytes server_random(server_msgs[0].begin() + 6, server_msgs[0].begin() + 38);

  // 03 00 29 41 04 X Y, then SM3 (7), SM2 (4), the length and the DER
  // signature to the end.
  const Bytes ske = message_body(server, kServerKeyExchange).value();
  ASSERT_GE(ske.size(), 73u);
  EXPECT_EQ(Bytes(ske.begin(), ske.begin() + 5), from_hex("0300294104"));
  EXPECT_EQ(ske[69], MBEDTLS_SSL_HASH_SM3);
  EXPECT_EQ(ske[70], MBEDTLS_SSL_SIG_SM2);
  EXPECT_EQ(size_t{ske[71]} << 8 | ske[72], ske.size() - 73);
  Bytes signed_part = client_random;
  signed_part.insert(signed_part.end(), server_random.begin(), server_random.end());
  signed_part.insert(signed_part.end(), ske.begin(), ske.begin() + 69);
  EXPECT_TRUE(sm_test::openssl_verify_digest(pki().server_key.get(), openssl_digest(EVP_sm3(), signed_part),
                                             Bytes(ske.begin() + 73, ske.end())));

  // Certificate types RSA and ECDSA; for SHA-384, SHA-256 and SM3 the pairs
  // with RSA, ECDSA and SM2.
  const Bytes request = message_body(server, MBEDTLS_SSL_HS_CERTIFICATE_REQUEST).value();
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 23),
            from_hex("020140" "0012" "050105030504040104030404070107030704"));

  const Bytes cke = message_body(client, kClientKeyExchange).value();
  EXPECT_EQ(cke.size(), 66u);
  EXPECT_EQ(Bytes(cke.begin(), cke.begin() + 2), from_hex("4104"));

  // SHA-256 (4) and SM2 (4) over the transcript up to the ClientKeyExchange.
  const Bytes verify = message_body(client, MBEDTLS_SSL_HS_CERTIFICATE_VERIFY).value();
  ASSERT_GE(verify.size(), 4u);
  EXPECT_EQ(Bytes(verify.begin(), verify.begin() + 2), from_hex("0404"));
  EXPECT_EQ(size_t{verify[2]} << 8 | verify[3], verify.size() - 4);
  const Bytes transcript = sm_test::concat({client_msgs[0], server_msgs[0], server_msgs[1], server_msgs[2],
                                            server_msgs[3], server_msgs[4], client_msgs[1], client_msgs[2]});
  EXPECT_TRUE(sm_test::openssl_verify_digest(pki().client_key.get(), openssl_digest(EVP_sha256(), transcript),
                                             Bytes(verify.begin() + 4, verify.end())));
}

// Every key exchange that may ask for a certificate offers the SM2 pairs.
TEST_F(Sm2Tls, CertificateRequestOffersSm2PairsForEveryKeyExchange) {
  Credentials sm2_server(pki(), pki().server, pki().server_key.get(), false);
  Credentials p256_server(pki(), pki().p256_server, pki().p256_key.get(), false);
  Credentials client_cred(pki(), pki().client, pki().client_key.get(), false);
  for (auto [suite, cred] : {std::pair{kSm2Suite, &sm2_server},
                             std::pair{MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, &p256_server}}) {
    SCOPED_TRACE(suite);
    auto conn = connection();
    TlsPeer &client = conn->client, &server = conn->server;
    for (TlsPeer* peer : {&client, &server}) peer->set_suites({suite});
    if (suite != kSm2Suite) mbedtls_ssl_conf_curves(&client.conf, kSm2AndP256);
    own(client, client_cred);
    own(server, *cred);
    const auto outcome = conn->handshake();
    ASSERT_EQ(outcome.client, 0);
    ASSERT_EQ(outcome.server, 0);
    const Bytes request = message_body(server, MBEDTLS_SSL_HS_CERTIFICATE_REQUEST).value();
    EXPECT_EQ(Bytes(request.begin() + 3, request.begin() + 23),
              from_hex("0012" "050105030504040104030404070107030704"));
  }
}

// --- The client's signature_algorithms ---------------------------------------

// A client of 0xE013 with the given hashes, its ClientHello not yet written.
struct HelloClient {
  explicit HelloClient(int preset = MBEDTLS_SSL_PRESET_DEFAULT) : peer(MBEDTLS_SSL_IS_CLIENT) {
    if (preset != MBEDTLS_SSL_PRESET_DEFAULT) {
      EXPECT_EQ(mbedtls_ssl_config_defaults(&peer.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, preset),
                0);
    }
    peer.set_suites({kSm2Suite});
    peer.capture_debug();
  }
  void hashes(std::vector<int> list) {
    hashes_ = std::move(list);
    hashes_.push_back(MBEDTLS_MD_NONE);
    mbedtls_ssl_conf_sig_hashes(&peer.conf, hashes_.data());
  }
  // Up to the ClientHello step; before: called on the context first.
  int write_hello(const std::function<void(mbedtls_ssl_context&)>& before = {}) {
    peer.attach(pair.fds[0]);
    EXPECT_EQ(peer.step(), 0);
    EXPECT_EQ(peer.ssl.state, MBEDTLS_SSL_CLIENT_HELLO);
    if (before) before(peer.ssl);
    return peer.step();  // 0 once written
  }
  Bytes hello_body() const {
    const Bytes hello = sm_test::handshake_messages(peer.sent).at(0);
    return Bytes(hello.begin() + 4, hello.end());
  }
  sm_test::SocketPair pair;
  TlsPeer peer;
  std::vector<int> hashes_;
};

// The default preset's hashes (SHA-1 only with the library's option).
constexpr const char* kDefaultPairs =
#if defined(MBEDTLS_TLS_DEFAULT_ALLOW_SHA1_IN_KEY_EXCHANGE)
    "060306040601" "050305040501" "040304040401" "030303040301" "070307040701" "020302040201";
#else
    "060306040601" "050305040501" "040304040401" "030303040301" "070307040701";
#endif

struct SigAlgsCase {
  const char* name;
  int preset;
  std::vector<int> hashes;  // empty: the preset's
  const char* pairs;        // the list, hex
};

class Sm2SignatureAlgorithms : public ::testing::TestWithParam<SigAlgsCase> {};

TEST_P(Sm2SignatureAlgorithms, ThreePairsPerHashEcdsaSm2Rsa) {
  const SigAlgsCase& c = GetParam();
  HelloClient client(c.preset);
  if (!c.hashes.empty()) client.hashes(c.hashes);
  ASSERT_EQ(client.write_hello(), 0);
  const Bytes pairs = from_hex(c.pairs);
  Bytes expected = {static_cast<unsigned char>(pairs.size() >> 8), static_cast<unsigned char>(pairs.size())};
  expected.insert(expected.end(), pairs.begin(), pairs.end());
  const Bytes body = client.hello_body();
  EXPECT_EQ(sm_test::to_hex(sm_test::client_extension(body, MBEDTLS_TLS_EXT_SIG_ALG)), sm_test::to_hex(expected));
  size_t hashes = 0;
  for (const int* md = client.peer.conf.sig_hashes; *md != MBEDTLS_MD_NONE; ++md) ++hashes;
  EXPECT_EQ(sm_test::find_client_extension(body, MBEDTLS_TLS_EXT_SIG_ALG)->len + 4, 6 * hashes + 6);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Sm2SignatureAlgorithms,
    ::testing::Values(
        SigAlgsCase{"default_preset", MBEDTLS_SSL_PRESET_DEFAULT, {}, kDefaultPairs},
        // The default hashes with SHA-1, as the library's option adds it.
        SigAlgsCase{"six_hashes",
                    MBEDTLS_SSL_PRESET_DEFAULT,
                    {MBEDTLS_MD_SHA512, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA224, MBEDTLS_MD_SM3,
                     MBEDTLS_MD_SHA1},
                    "060306040601" "050305040501" "040304040401" "030303040301" "070307040701" "020302040201"},
        SigAlgsCase{"suite_b_preset", MBEDTLS_SSL_PRESET_SUITEB, {}, "040304040401" "070307040701" "050305040501"},
        SigAlgsCase{"one_hash", MBEDTLS_SSL_PRESET_DEFAULT, {MBEDTLS_MD_SM3}, "070307040701"}),
    [](const auto& p) { return std::string(p.param.name); });

// 0xE013 alone counts as an elliptic-curve suite: the curves (sm2p256r1
// last by default) and the uncompressed point format are announced.
TEST(Sm2ClientHello, OfferingOnlyTheSm2SuiteAnnouncesCurvesAndPointFormats) {
  HelloClient client;
  ASSERT_EQ(client.write_hello(), 0);
  const Bytes body = client.hello_body();
  const Bytes curves = sm_test::client_extension(body, MBEDTLS_TLS_EXT_SUPPORTED_ELLIPTIC_CURVES);
  ASSERT_GE(curves.size(), 4u);
  EXPECT_EQ(Bytes(curves.end() - 2, curves.end()), from_hex("0029"));
  EXPECT_EQ(sm_test::client_extension(body, MBEDTLS_TLS_EXT_SUPPORTED_POINT_FORMATS), from_hex("0100"));
}

TEST(Sm2SignatureAlgorithmsChecks, RefuseBadListsInOrderAndNoRoom) {
  mbedtls_debug_set_threshold(3);
  struct Row {
    const char* name;
    std::optional<size_t> hashes;  // nullopt: no list at all
    int result;
    const char* logged;
  };
  const Row rows[] = {
      {"no list", std::nullopt, MBEDTLS_ERR_SSL_BAD_CONFIG, "ssl_write_signature_algorithms_ext() returned"},
      {"empty list", 0, MBEDTLS_ERR_SSL_BAD_CONFIG, "ssl_write_signature_algorithms_ext() returned"},
      {"65538 bytes", 10923, MBEDTLS_ERR_SSL_BAD_CONFIG, "length in bytes of sig-hash-alg extension too big"},
      {"65532 bytes", 10922, MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL, "ssl_write_signature_algorithms_ext() returned"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelloClient client;
    if (row.hashes) {
      client.hashes(std::vector<int>(*row.hashes, MBEDTLS_MD_SHA256));
    } else {
      mbedtls_ssl_conf_sig_hashes(&client.peer.conf, nullptr);
    }
    EXPECT_EQ(client.write_hello(), row.result);
    EXPECT_TRUE(client.peer.logged(row.logged));
    EXPECT_TRUE(client.peer.sent.empty());
  }
  mbedtls_debug_set_threshold(0);
}

// The extension is written only where all of it fits in the output buffer;
// nothing is written past the buffer.
TEST(Sm2SignatureAlgorithmsChecks, FullBufferGetsNothingPastIt) {
  size_t at = 0;  // where the extension starts in the output message
  {
    HelloClient client;
    client.hashes({MBEDTLS_MD_SHA256});
    ASSERT_EQ(client.write_hello(), 0);
    at = 4 + sm_test::find_client_extension(client.hello_body(), MBEDTLS_TLS_EXT_SIG_ALG).value().offset;
  }
  const size_t room = MBEDTLS_SSL_OUT_CONTENT_LEN - at;
  const size_t fits = (room - 6) / 6;  // hashes whose extension still fits
  for (size_t hashes : {fits, fits + 1}) {
    SCOPED_TRACE(hashes);
    HelloClient client;
    client.hashes(std::vector<int>(hashes, MBEDTLS_MD_SHA256));
    unsigned char* msg = nullptr;
    size_t after_msg = 0;  // bytes of the buffer after the message's end
    const int ret = client.write_hello([&](mbedtls_ssl_context& ssl) {
      std::memset(ssl.out_buf, 0xA5, MBEDTLS_SSL_OUT_BUFFER_LEN);
      msg = ssl.out_msg;
      after_msg = MBEDTLS_SSL_OUT_BUFFER_LEN - static_cast<size_t>(ssl.out_msg - ssl.out_buf) -
                  MBEDTLS_SSL_OUT_CONTENT_LEN;
    });
    // With the extension in place, the next one has no room either.
    EXPECT_EQ(ret, MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL);
    EXPECT_TRUE(client.peer.sent.empty());
    unsigned char* end = msg + MBEDTLS_SSL_OUT_CONTENT_LEN;
    EXPECT_TRUE(std::all_of(end, end + after_msg, [](unsigned char b) { return b == 0xA5; }));
    const bool written = hashes == fits;
    EXPECT_EQ(Bytes(msg + at, msg + at + 2) == from_hex("000d"), written);
    if (!written) {
      EXPECT_TRUE(std::all_of(msg + at, end, [](unsigned char b) { return b == 0xA5; }));
    }
  }
}

// --- ClientHellos that once made the server sign nothing ------------------------

struct ClientHelloCase {
  const char* name;
  unsigned char minor;
  const char* sig_pairs;  // nullptr: no signature_algorithms extension
  int result;             // of the server's steps
  const char* logged;
  const char* signed_with = "0704";  // hash and signature bytes of the ServerKeyExchange
};

class Sm2ServerKeyExchangeInput : public Sm2Tls, public ::testing::WithParamInterface<ClientHelloCase> {};

// A ClientHello offering 0xE013 alone, sm2p256r1, uncompressed points and
// the given signature pairs.
Bytes client_hello(unsigned char minor, const char* sig_pairs) {
  Bytes exts = from_hex("000a00040002" "0029" "000b00020100");
  if (sig_pairs != nullptr) {
    const Bytes pairs = from_hex(sig_pairs);
    const size_t n = pairs.size();
    exts.insert(exts.end(), {0x00, 0x0d, static_cast<unsigned char>((n + 2) >> 8), static_cast<unsigned char>(n + 2),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    exts.insert(exts.end(), pairs.begin(), pairs.end());
  }
  Bytes body = {0x03, minor};
  sm_test::put_le64(body, kClientId);
  body.insert(body.end(), 32, 0x5a);                   // random
  body.insert(body.end(), {0x00, 0x00, 0x02, 0xe0, 0x13, 0x01, 0x00});  // no session, 0xE013, null compression
  body.insert(body.end(), {static_cast<unsigned char>(exts.size() >> 8), static_cast<unsigned char>(exts.size())});
  body.insert(body.end(), exts.begin(), exts.end());
  return sm_test::handshake_record(MBEDTLS_SSL_HS_CLIENT_HELLO, body);
}

TEST_P(Sm2ServerKeyExchangeInput, SignsOnlyParametersItWrote) {
  const ClientHelloCase& c = GetParam();
  Credentials server_cred(pki(), pki().server, pki().server_key.get(), false);
  auto conn = connection();
  TlsPeer& server = conn->server;
  own(server, server_cred);
  mbedtls_ssl_conf_min_version(&server.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  server.attach(conn->pair.fds[1]);
  sm_test::write_all(conn->pair.fds[0], client_hello(c.minor, c.sig_pairs));

  EXPECT_EQ(server.advance(), c.result);
  EXPECT_TRUE(server.logged(c.logged)) << c.logged;
  const auto ske = message_body(server, kServerKeyExchange);
  ASSERT_EQ(ske.has_value(), c.result == MBEDTLS_ERR_SSL_WANT_READ);
  if (ske) {
    EXPECT_EQ(Bytes(ske->begin(), ske->begin() + 4), from_hex("03002941"));
    EXPECT_EQ(Bytes(ske->begin() + 69, ske->begin() + 71), from_hex(c.signed_with));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, Sm2ServerKeyExchangeInput,
    ::testing::Values(
        // Any accepted hash with SM2 puts SM3 in the SM2 slot.
        ClientHelloCase{"tls12_sha256_sm2", 3, "0404", MBEDTLS_ERR_SSL_WANT_READ, "<= write server hello done"},
        ClientHelloCase{"tls12_sha224_sm2", 3, "0304", MBEDTLS_ERR_SSL_WANT_READ, "<= write server hello done"},
        ClientHelloCase{"tls12_sm3_sm2", 3, "0704", MBEDTLS_ERR_SSL_WANT_READ, "<= write server hello done"},
        // Without the extension the parameters are signed with SHA-1, one
        // of the server's default hashes.
        ClientHelloCase{"tls12_no_signature_algorithms", 3, nullptr, MBEDTLS_ERR_SSL_WANT_READ,
                        "<= write server hello done", "0204"},
        // Before TLS 1.2 the parameters are signed as MD5 and SHA-1 in one
        // 36-byte digest, which an SM2 key refuses to sign.
        ClientHelloCase{"tls11", 2, nullptr, MBEDTLS_ERR_SM2_BAD_INPUT_DATA, "mbedtls_pk_sign() returned"},
        ClientHelloCase{"tls10", 1, nullptr, MBEDTLS_ERR_SM2_BAD_INPUT_DATA, "mbedtls_pk_sign() returned"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
