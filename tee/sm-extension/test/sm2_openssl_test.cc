// SM2 against OpenSSL 3: each side signs and the other verifies, with the
// default and with other identities; each side encrypts and the other
// decrypts. Keys, identities and messages come from a printed seed.
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/sm2.h>

#include <array>

#include <gtest/gtest.h>

#include "sm2_openssl_ref.h"

namespace {

using sm_test::as_bytes;
using sm_test::Bytes;
using sm_test::from_hex;
using sm_test::SeededRng;
using sm_test::Sm2Key;

const Bytes kDefaultId = as_bytes(MBEDTLS_SM2_DEFAULT_ID);

Bytes our_e(Sm2Key& key, const Bytes* id, const Bytes& msg) {
  std::array<unsigned char, 32> z{};
  Bytes e(32);
  EXPECT_EQ(mbedtls_sm2_hash_z(&key.kp, MBEDTLS_MD_SM3, id ? id->data() : nullptr, id ? id->size() : 0, z.data()),
            0);
  EXPECT_EQ(mbedtls_sm2_hash_e(MBEDTLS_MD_SM3, z.data(), msg.data(), msg.size(), e.data()), 0);
  return e;
}

TEST(Sm2OpenSsl, AcceptsTheKnownAnswerSignature) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, sm_test::kExampleKey);
  const sm_test::Pkey pub = sm_test::openssl_key(key.kp, false);
  const Bytes sig = from_hex(sm_test::kExampleSignature);
  EXPECT_TRUE(sm_test::openssl_verify(pub.get(), kDefaultId, as_bytes("message digest"), sig));
  EXPECT_FALSE(sm_test::openssl_verify(pub.get(), as_bytes("1234567812345679"), as_bytes("message digest"), sig));
}

// The identity of one case: the default one (null for us, spelt out for
// OpenSSL), a text, 8 binary bytes as in the key exchange, or random bytes.
struct Identity {
  const char* name;
  bool is_default;
  Bytes bytes;
};

std::vector<Identity> identities(std::mt19937& rng) {
  return {{"default", true, kDefaultId},
          {"email", false, as_bytes("ALICE123@YAHOO.COM")},
          {"eight_bytes", false, from_hex("0102030405060708")},
          {"random", false, sm_test::random_bytes(rng, 1 + rng() % 120)}};
}

TEST(Sm2OpenSsl, SignaturesBothWays) {
  const unsigned seed = 0x5eed2104;
  SCOPED_TRACE(seed);
  SeededRng rng(seed);
  for (int round = 0; round < 3; ++round) {
    Sm2Key key;
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key.kp, SeededRng::call, &rng), 0);
    const sm_test::Pkey pair = sm_test::openssl_key(key.kp, true);
    for (const Identity& id : identities(rng.engine)) {
      SCOPED_TRACE(id.name);
      const Bytes msg = sm_test::random_bytes(rng.engine, rng.engine() % 200);
      const Bytes e = our_e(key, id.is_default ? nullptr : &id.bytes, msg);

      const Bytes theirs = sm_test::openssl_sign(pair.get(), id.bytes, msg);
      EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), e.size(), theirs.data(), theirs.size()),
                0);

      std::array<unsigned char, MBEDTLS_ECDSA_MAX_LEN> ours{};
      size_t len = 0;
      ASSERT_EQ(mbedtls_sm2_sign_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), ours.data(), &len, SeededRng::call, &rng),
                0);
      const Bytes sig(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_TRUE(sm_test::openssl_verify(pair.get(), id.bytes, msg, sig));
      // Under another identity the same signature is refused by both.
      const Bytes other = as_bytes("another identity");
      EXPECT_FALSE(sm_test::openssl_verify(pair.get(), other, msg, sig));
      const Bytes e_other = our_e(key, &other, msg);
      EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, e_other.data(), e_other.size(), sig.data(), len),
                MBEDTLS_ERR_SM2_VERIFY_FAILED);
    }
  }
}

TEST(Sm2OpenSsl, EncryptionBothWays) {
  const unsigned seed = 0x5eed2105;
  SCOPED_TRACE(seed);
  SeededRng rng(seed);
  for (size_t size : {1, 19, 32, 33, 64, 127, 128, 300, 1000}) {
    SCOPED_TRACE(size);
    Sm2Key key;
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key.kp, SeededRng::call, &rng), 0);
    const sm_test::Pkey pair = sm_test::openssl_key(key.kp, true);
    const Bytes msg = sm_test::random_bytes(rng.engine, size);

    const std::optional<Bytes> theirs = sm_test::openssl_crypt(pair.get(), msg, true);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(sm_test::sm2_decrypt(key.kp, *theirs), msg);

    Bytes ours = sm_test::sm2_encrypt(key.kp, msg, rng);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(sm_test::openssl_crypt(pair.get(), ours, false), std::optional<Bytes>(msg));
    // A changed C2 byte (the last one) is refused by OpenSSL as by us.
    ours.back() ^= 1;
    EXPECT_EQ(sm_test::openssl_crypt(pair.get(), ours, false), std::nullopt);
  }
}

}  // namespace
