// Whole TLS 1.2 handshakes of the patched library's client and server over a
// socketpair on the SM pre-shared-key suites, with the PRF and the record
// protection checked against independent code (OpenSSL HMAC and SM4-ECB).
#include <mbedtls/ssl.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "tls_peer.h"

namespace {

using sm_test::Bytes;
using sm_test::exchange;
using sm_test::from_hex;
using sm_test::TlsPeer;

// Suite ids are kept as plain numbers because mbedtls_ssl_get_ciphersuite_id returns an int, so a
// negotiated suite can be compared with these directly.
constexpr int kPsk = 0xE024, kDhePsk = 0xE025, kRsaPsk = 0xE026, kEcdhePsk = 0xE027;

// The key is 32 bytes long, and other code relies on that: the other_key case flips byte 31, and
// the premaster secret below writes the length as 00 20. It is built on first use and handed out
// as const, so a test that needs a different key must copy it.
const Bytes& psk() {
  static const Bytes key = from_hex("8c1e0a4d9b27f3605e12a7c4d9083b6f51e2c8a07d943f1b6a25e8c0d7493f2a");
  return key;
}
constexpr std::string_view kIdentity = "client01";

// A client offering `suites` to the server as the manager daemon sets it up.
struct DaemonConnection : sm_test::Connection {
  // Client and server belong to the base class, so they exist before this body runs. Both get the
  // same key and identity, which leaves the suite lists as the one difference between the two
  // configurations.
  explicit DaemonConnection(std::vector<int> suites) {
    client.tls12_psk(std::move(suites), psk(), kIdentity);
    // ECDHE-PSK stands first here, and ChoosesEcdhePskWhicheverOrderTheClientOffers depends on
    // that order.
    server.tls12_psk({kEcdhePsk, kDhePsk, kRsaPsk, kPsk}, psk(), kIdentity);
  }
};

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One suite to offer and the identity configured on each side. An identity of 0 stands for the
// value a peer has when none is set.
struct SuiteCase {
  int suite;
  uint64_t client_id;
  uint64_t server_id;
};

class SmPskSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SmPskSuite, HandshakesRecordsBothIdentitiesAndCarriesData) {
  const SuiteCase c = GetParam();
  // With a single suite on offer the server either takes it or fails, so the negotiated id must
  // equal c.suite on both ends.
  DaemonConnection conn({c.suite});
  TlsPeer &client = conn.client, &server = conn.server;
  // The identities travel in the hellos, so they have to be in the configurations before
  // handshake() runs.
  mbedtls_ssl_conf_user_id(&client.conf, c.client_id);
  mbedtls_ssl_conf_user_id(&server.conf, c.server_id);

  const auto outcome = conn.handshake();
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);
  EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&client.ssl)), c.suite);
  EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&server.ssl)), c.suite);
  // The checks go crosswise: what one side records as its peer must be what the other side was
  // given. Cases with two different identities would expose a swap, which the 0 and 0 case cannot.
  EXPECT_EQ(client.own_id, c.client_id);
  EXPECT_EQ(client.peer_id, c.server_id);
  EXPECT_EQ(server.own_id, c.server_id);
  EXPECT_EQ(server.peer_id, c.client_id);

  // Sending both ways uses the write keys of both sides, not just the client's.
  exchange(client, server, "request from the client");
  exchange(server, client, "reply from the server");
}

// The identities with the top bit set would come out changed if they were cut to 32 bits along the
// way. The name generator prints the suite in decimal, so 0xE024 gives "suite_57380", which keeps
// names unique and within the characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Suites, SmPskSuite,
                         ::testing::Values(SuiteCase{kPsk, 0, 0},
                                           SuiteCase{kDhePsk, 0x0102030405060708, 0},
                                           SuiteCase{kEcdhePsk, 0xFFFFFFFFFFFFFFFF, 0x8000000000000001}),
                         [](const auto& p) { return "suite_" + std::to_string(p.param.suite); });

TEST(SmPskDaemonServer, ChoosesEcdhePskWhicheverOrderTheClientOffers) {
  // Both offers hold the same two suites in opposite order. A server that followed the client's
  // preference would pick plain PSK for the first one and fail the check.
  for (const std::vector<int>& offer : {std::vector<int>{kPsk, kEcdhePsk}, std::vector<int>{kEcdhePsk, kPsk}}) {
    DaemonConnection conn(offer);
    const auto outcome = conn.handshake();
    ASSERT_EQ(outcome.client, 0);
    ASSERT_EQ(outcome.server, 0);
    EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&conn.server.ssl)), kEcdhePsk);
  }
}

// A case starts from a working connection and spoils it in set_up. That is a plain function
// pointer, so its lambdas cannot capture anything. The server's error code is matched exactly,
// while the client just has to end with some error.
struct FailureCase {
  const char* name;
  void (*set_up)(TlsPeer& client, TlsPeer& server);
  int server_result;
};

class SmPskFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SmPskFailure, HandshakeFailsOnBothSides) {
  const FailureCase c = GetParam();
  DaemonConnection conn({kEcdhePsk, kDhePsk, kPsk});
  // This runs after both sides are configured and before any byte is sent, so it can replace
  // suites, key or identity.
  c.set_up(conn.client, conn.server);
  const auto outcome = conn.handshake();
  EXPECT_EQ(outcome.server, c.server_result);
  EXPECT_NE(outcome.client, 0);
  // A client still waiting for input also returns a nonzero code, so the check above would not
  // notice one left hanging.
  EXPECT_FALSE(sm_test::waiting(outcome.client)) << "the client must learn of the failure";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmPskFailure,
    ::testing::Values(
        // No certificate is configured, so RSA-PSK is never chosen.
        FailureCase{"only_rsa_psk", [](TlsPeer& c, TlsPeer&) { c.set_suites({kRsaPsk}); },
                    MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE},
        FailureCase{"client_tls_1_0_to_1_1",
                    [](TlsPeer& c, TlsPeer&) {
                      // Minor version 1 is TLS 1.0 and minor version 2 is TLS 1.1, under major
                      // version 3.
                      mbedtls_ssl_conf_min_version(&c.conf, 3, MBEDTLS_SSL_MINOR_VERSION_1);
                      mbedtls_ssl_conf_max_version(&c.conf, 3, MBEDTLS_SSL_MINOR_VERSION_2);
                      // GCM suites need TLS 1.2, so the AES-CBC suite gives this client something
                      // it can offer at its lower versions. The refusal is then about the version
                      // and not about an empty suite list.
                      c.set_suites({MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA, kEcdhePsk, kPsk});
                    },
                    MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION},
        FailureCase{"other_key",
                    [](TlsPeer& c, TlsPeer&) {
                      Bytes other = psk();
                      // One changed bit, 2a to 2b in the last byte, is enough. The key itself is
                      // never sent, so the mismatch shows only when the server cannot authenticate
                      // the client's first encrypted record.
                      other[31] ^= 1;
                      ASSERT_EQ(mbedtls_ssl_conf_psk(&c.conf, other.data(), other.size(),
                                                     reinterpret_cast<const unsigned char*>(kIdentity.data()),
                                                     kIdentity.size()),
                                0);
                    },
                    MBEDTLS_ERR_SSL_INVALID_MAC},
        FailureCase{"other_identity",
                    [](TlsPeer& c, TlsPeer&) {
                      // The key stays right and the name keeps its length, so the identity alone
                      // causes the refusal.
                      const std::string_view other = "client02";
                      ASSERT_EQ(mbedtls_ssl_conf_psk(&c.conf, psk().data(), psk().size(),
                                                     reinterpret_cast<const unsigned char*>(other.data()),
                                                     other.size()),
                                0);
                    },
                    MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY},
        // The defaults alone list no SM suite, even with a key to use them.
        FailureCase{"server_on_defaults_only",
                    [](TlsPeer&, TlsPeer& s) {
                      mbedtls_ssl_conf_ciphersuites(&s.conf, mbedtls_ssl_list_ciphersuites());
                    },
                    MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The hello bytes of a real handshake ------------------------------------

TEST(SmHelloBytes, IdentitiesTravelLeastSignificantByteFirst) {
  DaemonConnection conn({kEcdhePsk});
  TlsPeer &client = conn.client, &server = conn.server;
  // Both sides use the same identity so that one expected byte string serves both hellos. Its
  // eight bytes all differ, so any wrong order would be visible.
  mbedtls_ssl_conf_user_id(&client.conf, 0x0102030405060708);
  mbedtls_ssl_conf_user_id(&server.conf, 0x0102030405060708);
  const auto outcome = conn.handshake();
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);

  const Bytes wire_id = from_hex("0807060504030201");
  const Bytes client_hello = sm_test::handshake_messages(client.sent).at(0);
  ASSERT_EQ(client_hello[0], MBEDTLS_SSL_HS_CLIENT_HELLO);
  // The first 4 bytes are the handshake header, type and 24-bit length. In the body that remains,
  // the version is at 0, the identity at 2, the random at 10 and the session id length at 42,
  // which is 2 + 8 + 32.
  const Bytes ch(client_hello.begin() + 4, client_hello.end());
  EXPECT_EQ(Bytes(ch.begin(), ch.begin() + 2), from_hex("0303"));
  EXPECT_EQ(Bytes(ch.begin() + 2, ch.begin() + 10), wire_id);
  EXPECT_EQ(ch[42], 0) << "a new session sends no session id";

  // Offering an EC suite announces the curves, sm2p256r1 (0x0029) last, and
  // the default preset offers SM3 signature hashes (7, x).
  const Bytes curves = sm_test::client_extension(ch, MBEDTLS_TLS_EXT_SUPPORTED_ELLIPTIC_CURVES);
  // Two bytes of list length and at least one 2-byte curve.
  ASSERT_GE(curves.size(), 4u);
  EXPECT_EQ(Bytes(curves.end() - 2, curves.end()), from_hex("0029"));
  const Bytes sig_algs = sm_test::client_extension(ch, MBEDTLS_TLS_EXT_SIG_ALG);
  bool offers_sm3 = false;
  // After the 2-byte list length come pairs of hash and signature, so the hash bytes sit at even
  // offsets.
  for (size_t at = 2; at + 1 < sig_algs.size(); at += 2) offers_sm3 |= sig_algs[at] == MBEDTLS_SSL_HASH_SM3;
  EXPECT_TRUE(offers_sm3);

  const Bytes server_hello = sm_test::handshake_messages(server.sent).at(0);
  ASSERT_EQ(server_hello[0], MBEDTLS_SSL_HS_SERVER_HELLO);
  const Bytes sh(server_hello.begin() + 4, server_hello.end());
  // The ServerHello keeps the usual layout: version 2 and random 32 put the session id length at
  // 34. After n id bytes come the suite (2) and the compression method (1), so the extension
  // length is at 38 + n and its block at 40 + n. For n = 32 the identity is at 72 to 79.
  const size_t n = sh[34];
  const size_t ext_len = size_t{sh[38 + n]} << 8 | sh[39 + n];
  EXPECT_EQ(40 + n + ext_len, sh.size()) << "the block runs to the end of the message";
  EXPECT_GT(ext_len, 8u) << "ECDHE-PSK adds point formats behind the identity";
  EXPECT_EQ(Bytes(sh.begin() + 40 + n, sh.begin() + 48 + n), wire_id);
}

// --- The server's SM3 running hash -------------------------------------------

// A client CertificateVerify with hash 7 is checked against SM3 over every
// handshake message up to and including the ClientKeyExchange: the server
// never narrows its running hashes to the suite's.
TEST(SmHandshakeHash, ServerSm3CoversEverythingUpToTheClientKeyExchange) {
  // Plain PSK gives the shortest exchange here, two plaintext handshake messages from each side up
  // to the ClientKeyExchange.
  DaemonConnection conn({kPsk});
  TlsPeer &client = conn.client, &server = conn.server;
  client.attach(conn.pair.fds[0]);
  server.attach(conn.pair.fds[1]);
  // The handshake is driven by hand because it has to stop halfway. The limit of 20 rounds turns a
  // stalled exchange into a failed assertion instead of an endless loop.
  for (int round = 0; round < 20 && server.ssl.state != MBEDTLS_SSL_CERTIFICATE_VERIFY; ++round) {
    ASSERT_TRUE(sm_test::waiting(client.advance()));
    while (server.ssl.state != MBEDTLS_SSL_CERTIFICATE_VERIFY) {
      // Single steps let the loop test the state after each one; advance() could carry the server
      // past the point where its hash is to be read.
      const int ret = server.step();
      if (sm_test::waiting(ret)) break;
      ASSERT_EQ(ret, 0);
    }
  }
  ASSERT_EQ(server.ssl.state, MBEDTLS_SSL_CERTIFICATE_VERIFY) << "the ClientKeyExchange has been read";

  const auto client_msgs = sm_test::handshake_messages(client.sent);
  const auto server_msgs = sm_test::handshake_messages(server.sent);
  ASSERT_EQ(client_msgs.size(), 2u);
  ASSERT_EQ(server_msgs.size(), 2u);
  // Messages are joined in the order they were exchanged, headers included, since the running hash
  // covers the 4-byte headers too.
  const Bytes transcript = sm_test::concat({client_msgs[0], server_msgs[0], server_msgs[1], client_msgs[1]});
  const Bytes expected = sm_test::openssl_digest(EVP_sm3(), transcript);

  // This selects the hash that calc_verify then computes, so it must come first.
  ASSERT_EQ(mbedtls_ssl_set_calc_verify_md(&server.ssl, MBEDTLS_SSL_HASH_SM3), 0);
  EXPECT_EQ(sm_test::calc_verify(server.ssl), expected);
}

// --- Key derivation and records, recomputed independently --------------------

Bytes hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // gtest's ASSERT macros need a function returning void, hence EXPECT here.
  EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len), nullptr);
  return Bytes(out, out + len);
}

// The TLS 1.2 PRF (RFC 5246 section 5) on OpenSSL's HMAC.
Bytes p_hash(const EVP_MD* md, const Bytes& secret, std::string_view label, const Bytes& seed, size_t size) {
  Bytes label_seed = as_bytes(label);
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  Bytes out, a = label_seed;
  while (out.size() < size) {
    // The chain value moves on before it is used, so the first output block is made from A(1) and
    // not from the label and seed alone.
    a = hmac(md, secret, a);
    Bytes block = a;
    block.insert(block.end(), label_seed.begin(), label_seed.end());
    const Bytes chunk = hmac(md, secret, block);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  // Output grows in whole digests and is then cut. With SHA-256, 48 bytes take two rounds (64
  // bytes) and 12 bytes take one.
  out.resize(size);
  return out;
}

Bytes sha256(const Bytes& data) { return sm_test::openssl_digest(EVP_sha256(), data); }

class SmKeyDerivation : public ::testing::TestWithParam<bool> {};

TEST_P(SmKeyDerivation, IsTheSha256PrfAndRecordsAreSm4Gcm) {
  const bool extended_ms = GetParam();
  DaemonConnection conn({kPsk});
  TlsPeer &client = conn.client, &server = conn.server;
  // Setting the client is enough, because a server may use the extended master secret only if the
  // client offers it.
  mbedtls_ssl_conf_extended_master_secret(
      &client.conf, extended_ms ? MBEDTLS_SSL_EXTENDED_MS_ENABLED : MBEDTLS_SSL_EXTENDED_MS_DISABLED);
  sm_test::ExportedKeys exported;
  mbedtls_ssl_conf_export_keys_ext_cb(&client.conf, sm_test::export_keys, &exported);
  const auto outcome = conn.handshake();
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);
  ASSERT_EQ(exported.calls, 1);
  EXPECT_EQ(exported.prf_type, MBEDTLS_SSL_TLS_PRF_SHA256);
  // The 40 bytes are laid out as client key 0 to 15, server key 16 to 31, client IV 32 to 35 and
  // server IV 36 to 39. The offsets used further down follow from this.
  ASSERT_EQ(exported.key_block.size(), 2 * 16 + 2 * 4u) << "no MAC keys, 16-byte keys, 4-byte fixed IVs";

  // Plain PSK premaster secret: N zero bytes and the key, each behind its length.
  Bytes premaster = {0x00, 0x20};
  premaster.insert(premaster.end(), 32, 0x00);
  premaster.insert(premaster.end(), {0x00, 0x20});
  premaster.insert(premaster.end(), psk().begin(), psk().end());

  const auto client_msgs = sm_test::handshake_messages(client.sent);
  const auto server_msgs = sm_test::handshake_messages(server.sent);
  ASSERT_GE(client_msgs.size(), 2u);
  ASSERT_GE(server_msgs.size(), 2u);
  const Bytes& client_hello = client_msgs[0];
  // The client random starts at 14, after header 4, version 2 and identity 8. In the ServerHello
  // it starts at 6, as the identity travels in the extension block there.
  EXPECT_EQ(Bytes(client_hello.begin() + 14, client_hello.begin() + 46), exported.client_random);
  EXPECT_EQ(Bytes(server_msgs[0].begin() + 6, server_msgs[0].begin() + 38), exported.server_random);

  // ClientHello, ServerHello, ServerHelloDone, ClientKeyExchange.
  ASSERT_EQ(server_msgs[1][0], MBEDTLS_SSL_HS_SERVER_HELLO_DONE);
  ASSERT_EQ(client_msgs[1][0], MBEDTLS_SSL_HS_CLIENT_KEY_EXCHANGE);
  Bytes transcript = sm_test::concat({client_msgs[0], server_msgs[0], server_msgs[1], client_msgs[1]});
  Bytes master;
  if (extended_ms) {
    // The seed is the hash up to the ClientKeyExchange, so the transcript must not yet hold a
    // Finished message.
    master = p_hash(EVP_sha256(), premaster, "extended master secret", sha256(transcript), 48);
  } else {
    Bytes seed = exported.client_random;
    seed.insert(seed.end(), exported.server_random.begin(), exported.server_random.end());
    master = p_hash(EVP_sha256(), premaster, "master secret", seed, 48);
  }
  EXPECT_EQ(master, exported.master);
  // Key expansion takes the server random first, the reverse of the classic master secret above.
  Bytes seed = exported.server_random;
  seed.insert(seed.end(), exported.client_random.begin(), exported.client_random.end());
  // Starting from the exported master secret keeps this check meaningful even when the comparison
  // before it fails.
  const Bytes key_block = p_hash(EVP_sha256(), exported.master, "key expansion", seed, 40);
  EXPECT_EQ(key_block, exported.key_block);

  // Both Finished messages: 12 bytes of the SHA-256 PRF over the SHA-256
  // transcript, each the first record under its side's write key.
  auto sealed_finished = [&](const Bytes& sent, size_t key_at, size_t iv_at, const Bytes& verify_data) {
    const auto records = sm_test::split_records(sent);
    size_t at = 0;
    while (at < records.size() && records[at].type != 0x14) ++at;
    ASSERT_LT(at + 1, records.size()) << "ChangeCipherSpec, then Finished";
    const Bytes& sealed = records[at + 1].payload;
    // Explicit nonce 8, Finished message 16 (header 4 and verify data 12), tag 16.
    ASSERT_EQ(sealed.size(), 8 + 16 + 16u);
    // The 12-byte GCM nonce is the 4-byte fixed IV from the key block followed by the 8 bytes sent
    // at the front of the record.
    Bytes nonce(key_block.begin() + static_cast<std::ptrdiff_t>(iv_at),
                key_block.begin() + static_cast<std::ptrdiff_t>(iv_at + 4));
    nonce.insert(nonce.end(), sealed.begin(), sealed.begin() + 8);
    Bytes plain = from_hex("1400000c");
    plain.insert(plain.end(), verify_data.begin(), verify_data.end());
    // The additional data is sequence number 0 in 8 bytes, type 16, version 0303 and the plaintext
    // length 0010.
    const auto expected = sm_test::reference_gcm(
        Bytes(key_block.begin() + static_cast<std::ptrdiff_t>(key_at),
              key_block.begin() + static_cast<std::ptrdiff_t>(key_at + 16)),
        nonce, from_hex("00000000000000001603030010"), plain, 16);
    EXPECT_EQ(Bytes(sealed.begin() + 8, sealed.end() - 16), expected.ciphertext);
    EXPECT_EQ(Bytes(sealed.end() - 16, sealed.end()), expected.tag);
    // The server's Finished also covers the client's, so the plaintext message joins the
    // transcript, and the client's call must come before the server's.
    transcript.insert(transcript.end(), plain.begin(), plain.end());
  };
  sealed_finished(client.sent, 0, 32, p_hash(EVP_sha256(), master, "client finished", sha256(transcript), 12));
  sealed_finished(server.sent, 16, 36, p_hash(EVP_sha256(), master, "server finished", sha256(transcript), 12));

  // The first application record of the client (sequence number 1, after
  // its Finished): SM4-GCM under the client write key and IV.
  const size_t before = client.sent.size();
  const std::string_view text = "ping over SM4-GCM";
  ASSERT_EQ(mbedtls_ssl_write(&client.ssl, reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            static_cast<int>(text.size()));
  const Bytes record(client.sent.begin() + before, client.sent.end());
  // For this 17-byte text: 5 + 8 + 17 + 16 = 46.
  ASSERT_EQ(record.size(), 5 + 8 + text.size() + 16);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 3), from_hex("170303"));

  const Bytes key(key_block.begin(), key_block.begin() + 16);
  Bytes nonce(key_block.begin() + 32, key_block.begin() + 36);
  // The explicit part is read from the record, so the test does not assume how the library chooses
  // it.
  nonce.insert(nonce.end(), record.begin() + 5, record.begin() + 13);
  // The length that completes the additional data is that of the plaintext, 00 11, not the 41
  // bytes in the record header. The zero high byte holds for texts under 256 bytes.
  Bytes aad = from_hex("0000000000000001170303");
  aad.push_back(0);
  aad.push_back(static_cast<unsigned char>(text.size()));
  const auto sealed = sm_test::reference_gcm(key, nonce, aad, as_bytes(text), 16);
  EXPECT_EQ(Bytes(record.begin() + 13, record.end() - 16), sealed.ciphertext);
  EXPECT_EQ(Bytes(record.end() - 16, record.end()), sealed.tag);

  unsigned char buf[64];
  ASSERT_EQ(mbedtls_ssl_read(&server.ssl, buf, sizeof buf), static_cast<int>(text.size()));
}

INSTANTIATE_TEST_SUITE_P(MasterSecret, SmKeyDerivation, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "extended" : "classic"; });

}  // namespace
