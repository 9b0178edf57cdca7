// The SM cipher suites, TLS identifiers and mapping functions, the
// signature-hash set, the presets, the SM3 running hash and the SM3 PRF.
#include <mbedtls/pk.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "tls_peer.h"

namespace {

using sm_test::Bytes;
using sm_test::calc_verify;
using sm_test::openssl_digest;
using sm_test::TlsPeer;

// Checks the constants and lookup functions the TLS layer uses for the SM algorithms against
// tables written out by hand, with OpenSSL as the second opinion for digests and HMAC. The first
// tests need no connection: they pass numbers or zeroed structs to the library's mapping
// functions, and several tables are indexed by the numeric value of an enum, so they hold only
// while the numbering pinned by the static_asserts does. The preset test reads back a filled
// configuration. The running-hash test drives a TlsPeer that has no socket behind it, and the last
// test rebuilds the PRF step by step.
struct SuiteRow {
  int id;
  const char* name;
  mbedtls_key_exchange_type_t kx;
  // Lowest minor version under major version 3: 1 means TLS 1.0 and 3 means TLS 1.2.
  int min_minor;
};

// The SM2 row is the one that admits versions below TLS 1.2; the ten others pair SM4-GCM and SM3
// with standard key exchanges and demand minor version 3.
const std::vector<SuiteRow>& sm_suites() {
  static const std::vector<SuiteRow> rows = {
      {0xE013, "TLS-SM2-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_SM2, 1},
      {0xE020, "TLS-RSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_RSA, 3},
      {0xE021, "TLS-DHE-RSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_DHE_RSA, 3},
      {0xE022, "TLS-ECDHE-RSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_ECDHE_RSA, 3},
      {0xE023, "TLS-ECDHE-ECDSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA, 3},
      {0xE024, "TLS-PSK-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_PSK, 3},
      {0xE025, "TLS-DHE-PSK-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_DHE_PSK, 3},
      {0xE026, "TLS-RSA-PSK-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_RSA_PSK, 3},
      {0xE027, "TLS-ECDHE-PSK-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_ECDHE_PSK, 3},
      {0xE028, "TLS-ECDH-RSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_ECDH_RSA, 3},
      {0xE029, "TLS-ECDH-ECDSA-WITH-SM4-128-GCM-SM3", MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA, 3},
  };
  return rows;
}

TEST(SmSuites, RowsAreSm4GcmWithSm3AndOutOfTheDefaultList) {
  // The masks and arrays in the two tests after this one put SM2 at position 12, so renumbering
  // the enum has to fail at compile time instead of shifting their expectations.
  static_assert(MBEDTLS_KEY_EXCHANGE_SM2 == 12);
  const int* defaults = mbedtls_ssl_list_ciphersuites();
  for (const auto& row : sm_suites()) {
    SCOPED_TRACE(row.name);
    const mbedtls_ssl_ciphersuite_t* info = mbedtls_ssl_ciphersuite_from_id(row.id);
    // Fatal because the lines below dereference info; one missing suite therefore ends the test
    // and leaves the later rows unchecked.
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, row.name);
    // Compares addresses, not contents: lookup by name and lookup by id must reach the same table
    // entry.
    EXPECT_EQ(mbedtls_ssl_ciphersuite_from_string(row.name), info);
    EXPECT_EQ(info->cipher, MBEDTLS_CIPHER_SM4_128_GCM);
    EXPECT_EQ(info->mac, MBEDTLS_MD_SM3);
    EXPECT_EQ(info->key_exchange, row.kx);
    EXPECT_EQ(info->min_major_ver, 3);
    EXPECT_EQ(info->min_minor_ver, row.min_minor);
    EXPECT_EQ(info->max_major_ver, 3);
    EXPECT_EQ(info->max_minor_ver, 3);
    EXPECT_EQ(info->flags, 0);
    // The default list ends with 0. A suite absent from it is offered only when a configuration
    // names it through mbedtls_ssl_conf_ciphersuites.
    for (const int* id = defaults; *id != 0; ++id) EXPECT_NE(*id, row.id);
  }
}

// Bit n stands for key exchange n; checked over every key exchange 0 to 13.
TEST(SmSuites, KeyExchangePredicates) {
  struct Predicate {
    const char* name;
    int (*holds)(const mbedtls_ssl_ciphersuite_t*);
    // Example: 0x101C has bits 2, 3, 4 and 12 set, so a server signature is expected for DHE-RSA,
    // ECDHE-RSA, ECDHE-ECDSA and SM2, and for no other value.
    unsigned mask;
  };
  // SM2, bit 12, is set in the first four masks and clear in the last two: it counts as an
  // elliptic-curve exchange with a signed, certificate-based server, not as one lacking forward
  // secrecy or using a pre-shared key. RSA-PSK, bit 7, is what separates 0x169E from 0x161E: it
  // uses a server certificate but may not request one from the client.
  const Predicate predicates[] = {
      {"uses_ec", mbedtls_ssl_ciphersuite_uses_ec, 0x1F18},
      {"uses_srv_cert", mbedtls_ssl_ciphersuite_uses_srv_cert, 0x169E},
      {"cert_req_allowed", mbedtls_ssl_ciphersuite_cert_req_allowed, 0x161E},
      {"uses_server_signature", mbedtls_ssl_ciphersuite_uses_server_signature, 0x101C},
      {"no_pfs", mbedtls_ssl_ciphersuite_no_pfs, 0x6A2},
      {"uses_psk", mbedtls_ssl_ciphersuite_uses_psk, 0x1E0},
  };
  for (const auto& p : predicates) {
    // 13 is one past SM2; its bit is clear in every mask, so an unknown key exchange must make
    // each predicate answer no.
    for (int kx = 0; kx <= 13; ++kx) {
      // Everything but key_exchange stays zero, so the answer has to come from that field alone.
      mbedtls_ssl_ciphersuite_t info{};
      info.key_exchange = static_cast<mbedtls_key_exchange_type_t>(kx);
      EXPECT_EQ(p.holds(&info) != 0, ((p.mask >> kx) & 1) != 0) << p.name << " for key exchange " << kx;
    }
  }
}

TEST(SmSuites, SignatureKeyTypeOfEachKeyExchange) {
  // Indexed by key exchange: the kind of key the server's certificate must hold.
  const mbedtls_pk_type_t sig_pk[] = {MBEDTLS_PK_NONE, MBEDTLS_PK_RSA,   MBEDTLS_PK_RSA,   MBEDTLS_PK_RSA,
                                      MBEDTLS_PK_ECDSA, MBEDTLS_PK_NONE, MBEDTLS_PK_NONE, MBEDTLS_PK_RSA,
                                      MBEDTLS_PK_NONE, MBEDTLS_PK_ECKEY, MBEDTLS_PK_ECKEY, MBEDTLS_PK_NONE,
                                      MBEDTLS_PK_SM2,  MBEDTLS_PK_NONE};
  // Indexed by key exchange: the algorithm that signs the server's key exchange parameters. It
  // differs from sig_pk at 7, 9 and 10 (RSA-PSK and the two static ECDH exchanges), where a
  // certificate key is needed but nothing is signed with it, so the entry is NONE.
  const mbedtls_pk_type_t sig[] = {MBEDTLS_PK_NONE, MBEDTLS_PK_RSA,   MBEDTLS_PK_RSA,  MBEDTLS_PK_RSA,
                                   MBEDTLS_PK_ECDSA, MBEDTLS_PK_NONE, MBEDTLS_PK_NONE, MBEDTLS_PK_NONE,
                                   MBEDTLS_PK_NONE, MBEDTLS_PK_NONE,  MBEDTLS_PK_NONE, MBEDTLS_PK_NONE,
                                   MBEDTLS_PK_SM2,  MBEDTLS_PK_NONE};
  static_assert(MBEDTLS_PK_SM2 == 8);
  for (int kx = 0; kx <= 13; ++kx) {
    mbedtls_ssl_ciphersuite_t info{};
    info.key_exchange = static_cast<mbedtls_key_exchange_type_t>(kx);
    EXPECT_EQ(mbedtls_ssl_get_ciphersuite_sig_pk_alg(&info), sig_pk[kx]) << kx;
    EXPECT_EQ(mbedtls_ssl_get_ciphersuite_sig_alg(&info), sig[kx]) << kx;
  }
}

TEST(SmIdentifiers, HashAndSignatureMappings) {
  // Indexed by the hash byte of a TLS 1.2 signature pair; SM3 is 7, and 8 stands for a value the
  // library does not know.
  const mbedtls_md_type_t from_hash[] = {MBEDTLS_MD_NONE,   MBEDTLS_MD_MD5,    MBEDTLS_MD_SHA1,
                                         MBEDTLS_MD_SHA224, MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384,
                                         MBEDTLS_MD_SHA512, MBEDTLS_MD_SM3,    MBEDTLS_MD_NONE};
  for (unsigned char hash = 0; hash <= 8; ++hash) {
    EXPECT_EQ(mbedtls_ssl_md_alg_from_hash(hash), from_hash[hash]) << int{hash};
    // NONE cannot make the round trip: both 0 and 8 map to it, while the way back gives 0.
    if (from_hash[hash] != MBEDTLS_MD_NONE) {
      EXPECT_EQ(mbedtls_ssl_hash_from_md_alg(from_hash[hash]), hash);
    }
  }
  EXPECT_EQ(mbedtls_ssl_hash_from_md_alg(MBEDTLS_MD_RIPEMD160), 0);
  EXPECT_EQ(mbedtls_ssl_hash_from_md_alg(MBEDTLS_MD_NONE), 0);

  // Indexed by the signature byte: 1 is RSA, 3 ECDSA and 4 SM2; 2 and 5 have no key type here.
  const mbedtls_pk_type_t from_sig[] = {MBEDTLS_PK_NONE, MBEDTLS_PK_RSA, MBEDTLS_PK_NONE,
                                        MBEDTLS_PK_ECDSA, MBEDTLS_PK_SM2, MBEDTLS_PK_NONE};
  for (unsigned char sig = 0; sig <= 5; ++sig) EXPECT_EQ(mbedtls_ssl_pk_alg_from_sig(sig), from_sig[sig]) << int{sig};

  EXPECT_EQ(mbedtls_ssl_sig_from_pk_alg(MBEDTLS_PK_RSA), MBEDTLS_SSL_SIG_RSA);
  // Two key types share byte 3, so the mapping is not reversible: 3 reads back as ECDSA, never as
  // ECKEY.
  EXPECT_EQ(mbedtls_ssl_sig_from_pk_alg(MBEDTLS_PK_ECKEY), MBEDTLS_SSL_SIG_ECDSA);
  EXPECT_EQ(mbedtls_ssl_sig_from_pk_alg(MBEDTLS_PK_ECDSA), MBEDTLS_SSL_SIG_ECDSA);
  EXPECT_EQ(mbedtls_ssl_sig_from_pk_alg(MBEDTLS_PK_SM2), 4);
  EXPECT_EQ(mbedtls_ssl_sig_from_pk_alg(MBEDTLS_PK_ECKEY_DH), 0);

  // A key that can do ECDSA maps to 3 before SM2 is tried.
  sm_test::Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free> ec_key;
  ASSERT_EQ(mbedtls_pk_setup(ec_key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  EXPECT_EQ(mbedtls_ssl_sig_from_pk(ec_key.get()), MBEDTLS_SSL_SIG_ECDSA);

  // Keys that can do only what their description says: an SM2 key gives 4,
  // one that could also do ECDSA would give 3, and RSA is asked first.
  struct KeyCase {
    // A plain function pointer, so the lambdas assigned to it below cannot capture anything.
    int (*can_do)(mbedtls_pk_type_t);
    unsigned char sig;
  };
  const KeyCase keys[] = {
      {[](mbedtls_pk_type_t t) { return int{t == MBEDTLS_PK_SM2}; }, MBEDTLS_SSL_SIG_SM2},
      {[](mbedtls_pk_type_t t) { return int{t == MBEDTLS_PK_SM2 || t == MBEDTLS_PK_ECDSA}; }, MBEDTLS_SSL_SIG_ECDSA},
      {[](mbedtls_pk_type_t t) { return int{t == MBEDTLS_PK_SM2 || t == MBEDTLS_PK_RSA}; }, MBEDTLS_SSL_SIG_RSA},
      {[](mbedtls_pk_type_t t) { return int{t == MBEDTLS_PK_ECKEY_DH}; }, MBEDTLS_SSL_SIG_ANON},
  };
  for (const auto& k : keys) {
    // The other callbacks stay null, so this key is fit only for code that asks can_do; an
    // operation such as signing would call through a null pointer.
    mbedtls_pk_info_t info{};
    info.can_do = k.can_do;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    key.pk_info = &info;
    EXPECT_EQ(mbedtls_ssl_sig_from_pk(&key), k.sig);
  }
}

TEST(SmIdentifiers, SignatureHashSetHasAnSm2SlotThatTakesSm3) {
  mbedtls_ssl_sig_hash_set_t set;
  mbedtls_ssl_sig_hash_set_init(&set);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_SM2), MBEDTLS_MD_NONE);

  // The SM2 slot does not record the hash it is given: SHA-256 goes in and SM3 comes out, and the
  // SHA-384 added next changes nothing.
  mbedtls_ssl_sig_hash_set_add(&set, MBEDTLS_PK_SM2, MBEDTLS_MD_SHA256);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_SM2), MBEDTLS_MD_SM3);
  mbedtls_ssl_sig_hash_set_add(&set, MBEDTLS_PK_SM2, MBEDTLS_MD_SHA384);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_SM2), MBEDTLS_MD_SM3);

  // The first pair offered wins for RSA and ECDSA; the slots stay apart.
  mbedtls_ssl_sig_hash_set_add(&set, MBEDTLS_PK_RSA, MBEDTLS_MD_SHA384);
  mbedtls_ssl_sig_hash_set_add(&set, MBEDTLS_PK_RSA, MBEDTLS_MD_SHA256);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_RSA), MBEDTLS_MD_SHA384);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_ECDSA), MBEDTLS_MD_NONE);
  EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, MBEDTLS_PK_ECKEY), MBEDTLS_MD_NONE);

  // Overwrites every slot checked here, filled or empty. Unlike add, it does not replace the hash
  // by SM3 for SM2, so SHA-1 stands in that slot too.
  mbedtls_ssl_sig_hash_set_const_hash(&set, MBEDTLS_MD_SHA1);
  for (auto type : {MBEDTLS_PK_RSA, MBEDTLS_PK_ECDSA, MBEDTLS_PK_SM2}) {
    EXPECT_EQ(mbedtls_ssl_sig_hash_set_find(&set, type), MBEDTLS_MD_SHA1);
  }
}

// Copies a hash list in order, without its terminator. The list must be non-null and end in
// MBEDTLS_MD_NONE, or the loop runs past it; a list holding just the terminator gives an empty
// vector.
std::vector<int> until_none(const int* list) {
  std::vector<int> out;
  while (*list != MBEDTLS_MD_NONE) out.push_back(*list++);
  return out;
}

TEST(SmPresets, ListSm3HashesAndTheSm2Curve) {
  mbedtls_ssl_config conf;
  mbedtls_ssl_config_init(&conf);
  // Set before the defaults on purpose of the check below: a caller has to set its identity after
  // mbedtls_ssl_config_defaults, or it is lost.
  mbedtls_ssl_conf_user_id(&conf, 42);
  ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT),
            0);
  EXPECT_EQ(conf.user_id, 0u) << "the defaults reset the identity";
  std::vector<int> expected = {MBEDTLS_MD_SHA512, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA224,
                               MBEDTLS_MD_SM3};
#if defined(MBEDTLS_TLS_DEFAULT_ALLOW_SHA1_IN_KEY_EXCHANGE)
  expected.push_back(MBEDTLS_MD_SHA1);
#endif
  EXPECT_EQ(until_none(conf.sig_hashes), expected);
  // Pointer comparison: the preset refers to the library's own curve list instead of a copy.
  EXPECT_EQ(conf.curve_list, mbedtls_ecp_grp_id_list());

  // The second preset is applied over the first on the same conf, so both lists must be replaced,
  // not extended.
  ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_SUITEB),
            0);
  EXPECT_EQ(until_none(conf.sig_hashes), (std::vector<int>{MBEDTLS_MD_SHA256, MBEDTLS_MD_SM3, MBEDTLS_MD_SHA384}));
  std::vector<int> curves;
  for (const mbedtls_ecp_group_id* g = conf.curve_list; *g != MBEDTLS_ECP_DP_NONE; ++g) curves.push_back(*g);
  EXPECT_EQ(curves, (std::vector<int>{MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SM2P256R1, MBEDTLS_ECP_DP_SECP384R1}));
  mbedtls_ssl_config_free(&conf);
}

// --- The running handshake hashes and calc_verify ---------------------------

TEST(SmHandshakeHash, CalcVerifyDrawsOnTheSelectedRunningHash) {
  TlsPeer peer(MBEDTLS_SSL_IS_SERVER);
  // Setting the context up creates the handshake state used below. The descriptor -1 is enough
  // because nothing here sends or receives.
  peer.attach(-1);
  mbedtls_ssl_context& ssl = peer.ssl;
  // No hello has negotiated a version, so it is set by hand; choosing a hash by its identifier
  // depends on TLS 1.2, as the refusal under minor version 2 shows.
  ssl.minor_ver = MBEDTLS_SSL_MINOR_VERSION_3;

  const Bytes messages = sm_test::as_bytes("client hello, server hello and the rest");
  // One update feeds the SM3, SHA-256 and SHA-384 states alike, since no suite has narrowed the
  // choice yet. That is why all three digests can be checked afterwards.
  ssl.handshake->update_checksum(&ssl, messages.data(), messages.size());

  ASSERT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, MBEDTLS_SSL_HASH_SM3), 0);
  EXPECT_EQ(calc_verify(ssl), openssl_digest(EVP_sm3(), messages));
  EXPECT_EQ(calc_verify(ssl), openssl_digest(EVP_sm3(), messages)) << "the running hash keeps running";
  ASSERT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, MBEDTLS_SSL_HASH_SHA256), 0);
  EXPECT_EQ(calc_verify(ssl), openssl_digest(EVP_sha256(), messages));
  ASSERT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, MBEDTLS_SSL_HASH_SHA384), 0);
  EXPECT_EQ(calc_verify(ssl), openssl_digest(EVP_sha384(), messages));

  // The SHA-384 function chosen last. A refused hash must leave it in place, so a failed call
  // never leaves the handshake without a usable calc_verify.
  const auto selected = ssl.handshake->calc_verify;
  // None, MD5, SHA-1, SHA-224, SHA-512 and an unknown value: even hashes that are valid in a
  // signature pair are refused here.
  for (int hash : {0, 1, 2, 3, 6, 8}) {
    EXPECT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, hash), MBEDTLS_ERR_SSL_INVALID_VERIFY_HASH) << hash;
    EXPECT_EQ(ssl.handshake->calc_verify, selected);
  }
  ssl.minor_ver = MBEDTLS_SSL_MINOR_VERSION_2;
  EXPECT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, MBEDTLS_SSL_HASH_SM3), MBEDTLS_ERR_SSL_INVALID_VERIFY_HASH);

  ssl.minor_ver = MBEDTLS_SSL_MINOR_VERSION_3;
  // Restarts the running hashes, so the digest that follows is SM3 of no input. SM3 is selected
  // again because SHA-384 was still the current choice.
  mbedtls_ssl_reset_checksum(&ssl);
  ASSERT_EQ(mbedtls_ssl_set_calc_verify_md(&ssl, MBEDTLS_SSL_HASH_SM3), 0);
  EXPECT_EQ(calc_verify(ssl), openssl_digest(EVP_sm3(), {}));
}

// --- The SM3 PRF ---------------------------------------------------------------

TEST(SmPrf, Sm3PrfIsPHashOverHmacSm3) {
  const Bytes secret = sm_test::from_hex("0123456789abcdeffedcba9876543210");
  const Bytes seed = sm_test::as_bytes("client random and server random");
  const std::string label = "key expansion";
  // Built from the string's characters without the closing zero byte, which must not enter the
  // HMAC.
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());

  auto hmac_sm3 = [&](const Bytes& data) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sm3(), secret.data(), static_cast<int>(secret.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
  };
  // a starts as label and seed, and each round replaces it by its own HMAC. The output block is
  // the HMAC of the new a followed by label and seed; a itself is kept apart in block so that the
  // suffix does not leak into the next round.
  Bytes expected, a = label_seed;
  while (expected.size() < 100) {
    a = hmac_sm3(a);
    Bytes block = a;
    block.insert(block.end(), label_seed.begin(), label_seed.end());
    const Bytes chunk = hmac_sm3(block);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  // Each round adds 32 bytes, so four rounds give 128 and the cut keeps 4 bytes of the last. A
  // length that is no multiple of 32 also exercises the library's partial final block.
  expected.resize(100);

  Bytes out(100);
  ASSERT_EQ(mbedtls_ssl_tls_prf(MBEDTLS_SSL_TLS_PRF_SM3, secret.data(), secret.size(), label.c_str(),
                                seed.data(), seed.size(), out.data(), out.size()),
            0);
  EXPECT_EQ(out, expected);
  static_assert(MBEDTLS_SSL_TLS_PRF_SM3 == 5);
}

}  // namespace
