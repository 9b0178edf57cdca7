// SM2 keys in the library's generic layers: the OID rows both ways, the pk
// description and its glue (sign, verify, encrypt, decrypt beside sm2.c and
// OpenSSL, and their size rules), and SM2 keys read from
// SubjectPublicKeyInfo.
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sm2.h>

#include <algorithm>
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "sm2_x509_ref.h"

namespace {

using sm_test::as_bytes;
using sm_test::Bytes;
using sm_test::Crt;
using sm_test::der;
using sm_test::der_seq;
using sm_test::from_hex;
using sm_test::Pk;
using sm_test::SeededRng;

// Converts the library's char pointer and length into Bytes, so OIDs can be compared by content.
// The length is passed in because the lookups return one and the data is not treated as a C
// string.
Bytes oid_bytes(const char* raw, size_t len) { return Bytes(raw, raw + len); }
// A macro rather than a function because sizeof has to see the string literal itself: it counts
// the closing NUL, which the - 1 drops. Given a const char* it would measure the pointer instead.
#define OID_BYTES(oid) oid_bytes(oid, sizeof(oid) - 1)

// Returns a view, not a copy: buf.p points into oid, so the Bytes passed in must outlive the
// result and a temporary must not be used past its full expression. The const_cast is needed
// because the struct's p is not const; the lookups here only read through it.
mbedtls_asn1_buf asn1_oid(const Bytes& oid) {
  mbedtls_asn1_buf buf{};
  buf.tag = MBEDTLS_ASN1_OID;
  buf.len = oid.size();
  buf.p = const_cast<unsigned char*>(oid.data());
  return buf;
}

std::string dotted(const Bytes& oid) {
  char text[64] = {};
  const mbedtls_asn1_buf buf = asn1_oid(oid);
  // The call returns the number of characters written or a negative error, so a result above 0
  // means there is text. The longest number here, such as 1.2.156.10197.1.501, has 19 characters,
  // well within the 64.
  EXPECT_GT(mbedtls_oid_get_numeric_string(text, sizeof text, &buf), 0);
  return text;
}

// Takes each row through three lookups: OID to digest and key type, OID to description, and key
// type with digest back to the OID. An entry that is right in one direction and wrong in another
// therefore still fails.
TEST(Sm2Oid, SignatureAlgorithmsBothWays) {
  struct Row {
    Bytes oid;
    const char* number;
    const char* description;
    mbedtls_md_type_t md;
  };
  const Row rows[] = {
      {OID_BYTES(MBEDTLS_OID_SM2_SM3), "1.2.156.10197.1.501", "SM2 with SM3", MBEDTLS_MD_SM3},
      {OID_BYTES(MBEDTLS_OID_SM2_SHA1), "1.2.156.10197.1.502", "SM2 with SHA1", MBEDTLS_MD_SHA1},
      {OID_BYTES(MBEDTLS_OID_SM2_SHA256), "1.2.156.10197.1.503", "SM2 with SHA256", MBEDTLS_MD_SHA256},
      {OID_BYTES(MBEDTLS_OID_SM2_SHA512), "1.2.156.10197.1.504", "SM2 with SHA512", MBEDTLS_MD_SHA512},
      {OID_BYTES(MBEDTLS_OID_SM2_SHA224), "1.2.156.10197.1.505", "SM2 with SHA224", MBEDTLS_MD_SHA224},
      {OID_BYTES(MBEDTLS_OID_SM2_SHA384), "1.2.156.10197.1.506", "SM2 with SHA384", MBEDTLS_MD_SHA384},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    // Checks the encoded bytes against the dotted number first, so a mistyped OID constant shows
    // here and not only as a failed or wrong lookup further down.
    EXPECT_EQ(dotted(row.oid), row.number);
    const mbedtls_asn1_buf buf = asn1_oid(row.oid);
    mbedtls_md_type_t md = MBEDTLS_MD_NONE;
    mbedtls_pk_type_t pk = MBEDTLS_PK_NONE;
    ASSERT_EQ(mbedtls_oid_get_sig_alg(&buf, &md, &pk), 0);
    EXPECT_EQ(md, row.md);
    EXPECT_EQ(pk, MBEDTLS_PK_SM2);
    const char* description = nullptr;
    ASSERT_EQ(mbedtls_oid_get_sig_alg_desc(&buf, &description), 0);
    EXPECT_STREQ(description, row.description);

    const char* oid = nullptr;
    size_t len = 0;
    ASSERT_EQ(mbedtls_oid_get_oid_by_sig_alg(MBEDTLS_PK_SM2, row.md, &oid, &len), 0);
    // Compares bytes, not pointers, so it does not matter which array the library returns as long
    // as its content and length match.
    EXPECT_EQ(oid_bytes(oid, len), row.oid);
  }
  // ECDSA keeps its own rows.
  const char* oid = nullptr;
  size_t len = 0;
  ASSERT_EQ(mbedtls_oid_get_oid_by_sig_alg(MBEDTLS_PK_ECDSA, MBEDTLS_MD_SHA256, &oid, &len), 0);
  EXPECT_EQ(oid_bytes(oid, len), OID_BYTES(MBEDTLS_OID_ECDSA_SHA256));
  // No SM2 row exists for MD5, so the reverse lookup must report an error. oid and len still hold
  // the ECDSA result at this point and are not read again.
  EXPECT_NE(mbedtls_oid_get_oid_by_sig_alg(MBEDTLS_PK_SM2, MBEDTLS_MD_MD5, &oid, &len), 0);
}

TEST(Sm2Oid, KeyAlgorithmsAndTheCurveOfTheSameNumber) {
  const Bytes sm2 = OID_BYTES(MBEDTLS_OID_SM2);
  EXPECT_EQ(dotted(sm2), "1.2.156.10197.1.301");
  // One number serves as both key algorithm and curve. The bytes alone cannot tell which is meant;
  // that depends on the table asked, so the same sm2 value goes through both lookups below.
  EXPECT_EQ(sm2, OID_BYTES(MBEDTLS_OID_EC_GRP_SM2P256R1));

  // By OID: the key table names the algorithm, the curve table the group.
  struct ByOid {
    Bytes oid;
    mbedtls_pk_type_t type;
  };
  for (const ByOid& row : {ByOid{sm2, MBEDTLS_PK_SM2}, ByOid{OID_BYTES(MBEDTLS_OID_EC_ALG_UNRESTRICTED), MBEDTLS_PK_ECKEY},
                           ByOid{OID_BYTES(MBEDTLS_OID_EC_ALG_ECDH), MBEDTLS_PK_ECKEY_DH}}) {
    const mbedtls_asn1_buf buf = asn1_oid(row.oid);
    mbedtls_pk_type_t type = MBEDTLS_PK_NONE;
    ASSERT_EQ(mbedtls_oid_get_pk_alg(&buf, &type), 0) << dotted(row.oid);
    EXPECT_EQ(type, row.type) << dotted(row.oid);
  }
  const mbedtls_asn1_buf buf = asn1_oid(sm2);
  mbedtls_ecp_group_id grp = MBEDTLS_ECP_DP_NONE;
  ASSERT_EQ(mbedtls_oid_get_ec_grp(&buf, &grp), 0);
  EXPECT_EQ(grp, MBEDTLS_ECP_DP_SM2P256R1);

  // By type: ECDSA keys now have an OID, id-ecPublicKey's.
  struct ByType {
    mbedtls_pk_type_t type;
    Bytes oid;
  };
  // This direction is not the inverse of the one above: ECDSA and ECKEY both give id-ecPublicKey,
  // while that OID read back gives ECKEY. Only the SM2 row makes the round trip with its type
  // unchanged among the types listed here.
  for (const ByType& row : {ByType{MBEDTLS_PK_SM2, sm2}, ByType{MBEDTLS_PK_ECDSA, OID_BYTES(MBEDTLS_OID_EC_ALG_UNRESTRICTED)},
                            ByType{MBEDTLS_PK_ECKEY, OID_BYTES(MBEDTLS_OID_EC_ALG_UNRESTRICTED)}}) {
    const char* oid = nullptr;
    size_t len = 0;
    ASSERT_EQ(mbedtls_oid_get_oid_by_pk_alg(row.type, &oid, &len), 0) << row.type;
    EXPECT_EQ(oid_bytes(oid, len), row.oid) << row.type;
  }
}

// A pk context of type `type` with a fresh key pair on the SM2 curve.
struct PkKey : Pk {
  // Setup has to come first, since it allocates the key pair that mbedtls_pk_ec returns and
  // gen_key fills. The key follows from the seed: two PkKeys with the same seed hold the same pair
  // even if their types differ, so a test that needs different keys must pass different seeds.
  explicit PkKey(mbedtls_pk_type_t type = MBEDTLS_PK_SM2, unsigned seed = 1) : rng(seed) {
    EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(type)), 0);
    EXPECT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, mbedtls_pk_ec(pk), SeededRng::call, &rng), 0);
  }
  mbedtls_ecp_keypair& kp() { return *mbedtls_pk_ec(pk); }
  // Another name for the context v in the base Pk, so the tests can write key.pk. The base is
  // constructed before this reference is bound, and rng is seeded before the constructor body
  // draws from it.
  mbedtls_pk_context& pk = v;
  SeededRng rng;
};

TEST(Sm2PkInfo, DescriptionsByType) {
  struct Row {
    mbedtls_pk_type_t type;
    const char* name;  // null: no description
  };
  const Row rows[] = {{MBEDTLS_PK_NONE, nullptr},    {MBEDTLS_PK_RSA, "RSA"},        {MBEDTLS_PK_ECKEY, "EC"},
                      {MBEDTLS_PK_ECKEY_DH, "EC_DH"}, {MBEDTLS_PK_ECDSA, "ECDSA"},    {MBEDTLS_PK_RSA_ALT, nullptr},
                      {MBEDTLS_PK_RSASSA_PSS, nullptr}, {MBEDTLS_PK_OPAQUE, nullptr}, {MBEDTLS_PK_SM2, "SM2"},
                      {static_cast<mbedtls_pk_type_t>(9), nullptr}};
  // Ties the last row to the enum: 9 is the value directly after SM2 and must have no description.
  // A changed SM2 value stops the build here, before the row of 9 could come to mean something
  // else.
  static_assert(MBEDTLS_PK_SM2 == 8);
  for (const Row& row : rows) {
    const mbedtls_pk_info_t* info = mbedtls_pk_info_from_type(row.type);
    // Types without a description must give a null info, and the row ends there because there is
    // nothing to set a context up with.
    if (row.name == nullptr) {
      EXPECT_EQ(info, nullptr) << row.type;
      continue;
    }
    ASSERT_NE(info, nullptr) << row.type;
    Pk pk;
    ASSERT_EQ(mbedtls_pk_setup(&pk.v, info), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&pk.v), row.type);
    EXPECT_STREQ(mbedtls_pk_get_name(&pk.v), row.name);
  }
}

// Covers what an SM2 key agrees to do, which pairs it matches and what it shows for debugging. sm2
// and ec both use seed 1 and so hold the same d and Q, which leaves the type as the only
// difference between them.
TEST(Sm2PkInfo, CanDoAndTheKeyPairBehind) {
  PkKey sm2;
  PkKey ec(MBEDTLS_PK_ECKEY);
  // The context behind the pk is the mbedtls_ecp_keypair itself, with no wrapper around it. This
  // is what lets SizeRules hand pk_ctx straight to the functions of the description.
  EXPECT_EQ(mbedtls_pk_ec(sm2.pk), sm2.pk.pk_ctx);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&sm2.pk), 256u);
  EXPECT_EQ(mbedtls_pk_get_len(&sm2.pk), 32u);
  for (auto type : {MBEDTLS_PK_RSA, MBEDTLS_PK_ECKEY, MBEDTLS_PK_ECKEY_DH, MBEDTLS_PK_ECDSA, MBEDTLS_PK_SM2}) {
    // An SM2 key answers yes to SM2 alone, not to the EC types, though its context is an EC key
    // pair. The two checks after the loop show the other side: an ECKEY does ECDSA but not SM2,
    // even on this curve.
    EXPECT_EQ(mbedtls_pk_can_do(&sm2.pk, type), type == MBEDTLS_PK_SM2) << type;
  }
  EXPECT_FALSE(mbedtls_pk_can_do(&ec.pk, MBEDTLS_PK_SM2));
  EXPECT_TRUE(mbedtls_pk_can_do(&ec.pk, MBEDTLS_PK_ECDSA));

  // The key-pair check compares Q with [d]G, as for EC keys.
  PkKey pub, other(MBEDTLS_PK_SM2, 2);
  ASSERT_EQ(mbedtls_ecp_copy(&pub.kp().Q, &sm2.kp().Q), 0);
  // Leaves pub with a public point and an empty d, as a key read from a certificate would be. The
  // check must then succeed using d of the second argument only, so the order is public key first,
  // private key second.
  mbedtls_mpi_free(&pub.kp().d);
  EXPECT_EQ(mbedtls_pk_check_pair(&pub.pk, &sm2.pk), 0);
  EXPECT_NE(mbedtls_pk_check_pair(&other.pk, &sm2.pk), 0);
  // Both contexts hold the same key pair, so the points would match; the mismatch comes from the
  // types alone.
  EXPECT_EQ(mbedtls_pk_check_pair(&ec.pk, &sm2.pk), MBEDTLS_ERR_PK_TYPE_MISMATCH);

  mbedtls_pk_debug_item items[3] = {};
  ASSERT_EQ(mbedtls_pk_debug(&sm2.pk, items), 0);
  EXPECT_EQ(items[0].type, MBEDTLS_PK_DEBUG_ECP);
  // Compares addresses: the debug item points at Q inside the key pair and copies nothing, so it
  // can be read only while the key lives.
  EXPECT_EQ(items[0].value, &sm2.kp().Q);
}

// e = H(Z || M) with the default identity.
Bytes sm2_e(mbedtls_ecp_keypair& kp, mbedtls_md_type_t md, const Bytes& msg) {
  // Z is as long as the digest, which varies with md, so the buffer takes the largest size while e
  // gets the exact one. Z must be computed before e, which hashes it ahead of the message, and it
  // covers the public key, so an e made for one key does not serve another.
  std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> z{};
  Bytes e(mbedtls_md_get_size(mbedtls_md_info_from_type(md)));
  EXPECT_EQ(mbedtls_sm2_hash_z(&kp, md, nullptr, 0, z.data()), 0);
  EXPECT_EQ(mbedtls_sm2_hash_e(md, z.data(), msg.data(), msg.size(), e.data()), 0);
  return e;
}

TEST(Sm2PkGlue, SignaturesOverTheDigestItselfMatchSm2AndOpenSsl) {
  PkKey key;
  const sm_test::Pkey ossl = sm_test::openssl_key(key.kp(), true);
  const Bytes msg = as_bytes("signed through the pk layer");
  for (auto md : {MBEDTLS_MD_SM3, MBEDTLS_MD_SHA1, MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA512}) {
    SCOPED_TRACE(md);
    // A plain digest of msg without Z. It shows that the pk layer adds neither Z nor an identity:
    // a caller who wants a standard SM2 signature over a message has to compute e first, as sm2_e
    // does.
    const Bytes e = sm_test::md_digest(md, msg);
    unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t sig_len = 0;
    ASSERT_EQ(mbedtls_pk_sign(&key.pk, md, e.data(), e.size(), sig, &sig_len, SeededRng::call, &key.rng), 0);
    // The pk layer signs e as it is: sm2.c (and OpenSSL, which takes
    // 32-byte digests only) verify it over e.
    EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp(), md, e.data(), e.size(), sig, sig_len), 0);
    // Of the four digests, SM3 and SHA-256 give 32 bytes and are checked with OpenSSL too; SHA-1
    // with 20 and SHA-512 with 64 are checked against sm2.c alone.
    if (e.size() == 32) {
      EXPECT_TRUE(sm_test::openssl_verify_digest(ossl.get(), e, Bytes(sig, sig + sig_len)));
    }
    EXPECT_EQ(mbedtls_pk_verify(&key.pk, md, e.data(), e.size(), sig, sig_len), 0);
    // Hash length 0 takes the digest's size.
    EXPECT_EQ(mbedtls_pk_verify(&key.pk, md, e.data(), 0, sig, sig_len), 0);
    Bytes flipped = e;
    flipped[0] ^= 1;
    EXPECT_NE(mbedtls_pk_verify(&key.pk, md, flipped.data(), flipped.size(), sig, sig_len), 0);
  }

  // OpenSSL's signature of M (Z and e its own) verifies over our e, also
  // through the extended call that certificate checks use.
  const Bytes theirs = sm_test::openssl_sign(ossl.get(), sm_test::default_id(), msg);
  // OpenSSL was given the identity's bytes, while sm2_e passes null for the default one. The
  // signature verifies only if both sides arrive at the same Z and the same e.
  const Bytes their_e = sm2_e(key.kp(), MBEDTLS_MD_SM3, msg);
  EXPECT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, their_e.data(), their_e.size(), theirs.data(), theirs.size()),
            0);
  EXPECT_EQ(mbedtls_pk_verify_ext(MBEDTLS_PK_SM2, nullptr, &key.pk, MBEDTLS_MD_SM3, their_e.data(), their_e.size(),
                                  theirs.data(), theirs.size()),
            0);
  // Same key, hash and signature as the call before, so the claimed type alone causes the refusal:
  // an SM2 key cannot do ECDSA.
  EXPECT_EQ(mbedtls_pk_verify_ext(MBEDTLS_PK_ECDSA, nullptr, &key.pk, MBEDTLS_MD_SM3, their_e.data(),
                                  their_e.size(), theirs.data(), theirs.size()),
            MBEDTLS_ERR_PK_TYPE_MISMATCH);
  // The raw digest signature of OpenSSL verifies too.
  const Bytes raw = sm_test::openssl_sign_digest(ossl.get(), their_e);
  EXPECT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, their_e.data(), their_e.size(), raw.data(), raw.size()), 0);
}

TEST(Sm2PkGlue, EncryptionMatchesOpenSsl) {
  PkKey key;
  const sm_test::Pkey ossl = sm_test::openssl_key(key.kp(), true);
  std::mt19937 rng(0x5eed2103);
  for (size_t size : {size_t{1}, size_t{32}, size_t{200}}) {
    SCOPED_TRACE(size);
    const Bytes msg = sm_test::random_bytes(rng, size);
    // Enough room for the DER form at these sizes. For 200 bytes the coordinates take up to 35
    // each, the check value 34, the C2 header 3 and the sequence header 4, which makes 111 more
    // than the message.
    Bytes ct(size + 116);
    size_t ct_len = 0;
    ASSERT_EQ(mbedtls_pk_encrypt(&key.pk, msg.data(), msg.size(), ct.data(), &ct_len, ct.size(), SeededRng::call,
                                 &key.rng),
              0);
    // The length varies from call to call, because a DER integer gains a zero byte when its top
    // bit is set and loses leading zeros. The unused tail has to go before OpenSSL parses the
    // ciphertext.
    ct.resize(ct_len);
    // openssl_crypt returns an optional, and nullopt never equals a Bytes value, so a refusal by
    // OpenSSL fails this check just as a wrong plaintext does.
    EXPECT_EQ(sm_test::openssl_crypt(ossl.get(), ct, false), msg);

    const auto theirs = sm_test::openssl_crypt(ossl.get(), msg, true);
    ASSERT_TRUE(theirs.has_value());
    Bytes plain(theirs->size());
    size_t plain_len = 0;
    ASSERT_EQ(mbedtls_pk_decrypt(&key.pk, theirs->data(), theirs->size(), plain.data(), &plain_len, plain.size(),
                                 SeededRng::call, &key.rng),
              0);
    plain.resize(plain_len);
    EXPECT_EQ(plain, msg);

    // The smallest capacity that the size rule lets pass, below the
    // ciphertext's own length, still takes the whole message.
    const size_t smallest = theirs->size() - 97;
    Bytes tight(smallest);
    plain_len = 0;
    ASSERT_EQ(mbedtls_pk_decrypt(&key.pk, theirs->data(), theirs->size(), tight.data(), &plain_len, tight.size(),
                                 SeededRng::call, &key.rng),
              0);
    EXPECT_EQ(Bytes(tight.begin(), tight.begin() + static_cast<std::ptrdiff_t>(plain_len)), msg);
  }
}

TEST(Sm2PkGlue, SizeRules) {
  PkKey key;
  // The repeated 0x5a marks plaintext. The output buffers below are filled with 0xAA, so the two
  // cannot be confused when the test looks for message bytes after a failed decryption.
  const Bytes msg(20, 0x5a);
  const Bytes e = sm_test::md_digest(MBEDTLS_MD_SM3, msg);
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sig_len = 0;
  ASSERT_EQ(mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SM3, e.data(), e.size(), sig, &sig_len, SeededRng::call, &key.rng),
            0);

  // Signatures: an empty one, or a hash that is not the digest's size. The
  // pk layer refuses a length that does not match a known digest type
  // itself (MBEDTLS_ERR_PK_BAD_INPUT_DATA) before the glue sees it; the
  // glue's own rule shows with no digest type and through the description.
  const mbedtls_pk_info_t* info = mbedtls_pk_info_from_type(MBEDTLS_PK_SM2);
  EXPECT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, e.data(), e.size(), sig, 0), MBEDTLS_ERR_ECP_VERIFY_FAILED);
  // Pins the number beside the name, so a redefined constant does not pass unnoticed.
  EXPECT_EQ(-0x4E00, MBEDTLS_ERR_ECP_VERIFY_FAILED);
  EXPECT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, e.data(), 31, sig, sig_len), MBEDTLS_ERR_PK_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_NONE, e.data(), 31, sig, sig_len), MBEDTLS_ERR_ECP_VERIFY_FAILED);
  EXPECT_EQ(info->verify_func(key.pk.pk_ctx, MBEDTLS_MD_SM3, e.data(), 31, sig, sig_len),
            MBEDTLS_ERR_ECP_VERIFY_FAILED);
  // Here 32 bytes would suit SM3 but not the SHA-512 that is named, whose digest has 64: the
  // length is judged by the digest type given, not by the size of the curve.
  EXPECT_EQ(info->verify_func(key.pk.pk_ctx, MBEDTLS_MD_SHA512, e.data(), 32, sig, sig_len),
            MBEDTLS_ERR_ECP_VERIFY_FAILED);
  // A second length variable, because sig_len still has to describe the valid signature when the
  // trailing-byte case below copies it.
  size_t len = 0;
  EXPECT_EQ(mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SM3, e.data(), 31, sig, &len, SeededRng::call, &key.rng),
            MBEDTLS_ERR_PK_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_pk_sign(&key.pk, MBEDTLS_MD_NONE, e.data(), 31, sig, &len, SeededRng::call, &key.rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  EXPECT_EQ(info->sign_func(key.pk.pk_ctx, MBEDTLS_MD_SM3, e.data(), 31, sig, &len, SeededRng::call, &key.rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  // The hash has its proper 32 bytes, so the null length pointer is the only reason left for the
  // refusal.
  EXPECT_EQ(info->sign_func(key.pk.pk_ctx, MBEDTLS_MD_SM3, e.data(), 32, sig, nullptr, SeededRng::call, &key.rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  EXPECT_EQ(-0x4800, MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  // A signature with bytes after it fails as sm2.c reports it.
  Bytes longer(sig, sig + sig_len);
  longer.push_back(0);
  EXPECT_NE(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, e.data(), e.size(), longer.data(), longer.size()), 0);

  // Encryption: capacity of at least the message + 97; the DER ciphertext
  // (a few bytes longer) reaches the output only if it fits.
  constexpr int kBadInput = -0x4080;
  // The size refusals of encryption and decryption carry the RSA module's code although no RSA key
  // is involved. The assertion keeps the number and the name together.
  static_assert(kBadInput == MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  Bytes out(msg.size() + 116, 0xAA);
  size_t out_len = 0;
  // With 20 message bytes the capacities are 116, 117 and 120. The first breaks the + 97 rule; the
  // other two meet it but are too small for the ciphertext, which has 128 bytes when both
  // coordinates need 33. The buffer really has 136, so a write beyond the stated capacity would
  // show in the comparison and not overrun it.
  for (size_t capacity : {msg.size() + 96, msg.size() + 97, msg.size() + 100}) {
    EXPECT_EQ(mbedtls_pk_encrypt(&key.pk, msg.data(), msg.size(), out.data(), &out_len, capacity, SeededRng::call,
                                 &key.rng),
              kBadInput)
        << capacity;
    EXPECT_EQ(out, Bytes(msg.size() + 116, 0xAA)) << capacity;
  }
  // With the same nonce draws, the exact DER length is capacity enough.
  SeededRng draws(7), same_draws(7);
  ASSERT_EQ(mbedtls_pk_encrypt(&key.pk, msg.data(), msg.size(), out.data(), &out_len, out.size(), SeededRng::call,
                               &draws),
            0);
  const Bytes ct(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len));
  Bytes exact(out_len);
  size_t exact_len = 0;
  ASSERT_EQ(mbedtls_pk_encrypt(&key.pk, msg.data(), msg.size(), exact.data(), &exact_len, exact.size(),
                               SeededRng::call, &same_draws),
            0);
  EXPECT_EQ(Bytes(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(exact_len)), ct);

  // Decryption: at least 97 bytes in, and a capacity of at least input - 97.
  Bytes plain(ct.size(), 0xAA);
  size_t plain_len = 0;
  // One byte under the minimum input, with ample capacity, so the input length decides. The next
  // call reverses this: a complete ciphertext and a capacity one byte too small.
  EXPECT_EQ(mbedtls_pk_decrypt(&key.pk, ct.data(), 96, plain.data(), &plain_len, plain.size(), SeededRng::call,
                               &key.rng),
            kBadInput);
  EXPECT_EQ(mbedtls_pk_decrypt(&key.pk, ct.data(), ct.size(), plain.data(), &plain_len, ct.size() - 98,
                               SeededRng::call, &key.rng),
            kBadInput);
  // Neither refused call may have written to the buffer. The check stands before the successful
  // decryption, which overwrites the filler.
  EXPECT_EQ(plain, Bytes(ct.size(), 0xAA));
  EXPECT_EQ(mbedtls_pk_decrypt(&key.pk, ct.data(), ct.size(), plain.data(), &plain_len, ct.size() - 97,
                               SeededRng::call, &key.rng),
            0);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain_len)), msg);
  // A wrong check value fails as sm2.c reports it, no message byte (0x5a) left.
  Bytes bad = ct;
  // C2 is the final 20 bytes and its header the 2 before them. In a 128-byte ciphertext C2 starts
  // at index 108 and the header at 106, so 128 - 20 - 3 = 105 is the end of C3. The DER structure
  // stays intact and only the check value is wrong.
  bad[bad.size() - msg.size() - 3] ^= 1;  // the last byte of C3, before 04 14 C2
  Bytes untouched(ct.size(), 0xAA);
  EXPECT_EQ(mbedtls_pk_decrypt(&key.pk, bad.data(), bad.size(), untouched.data(), &plain_len, untouched.size(),
                               SeededRng::call, &key.rng),
            MBEDTLS_ERR_SM2_DECRYPT_MISMATCH);
  // Does not require the 0xAA filler to survive, so clearing the buffer is allowed too. What must
  // not be there is any byte of the decrypted message.
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0x5a), 0);
}

// SubjectPublicKeyInfo { AlgorithmIdentifier { alg, curve }, BIT STRING point }.
Bytes spki(const Bytes& alg, const Bytes& curve, const Bytes& point) {
  // The content of a BIT STRING starts with the number of unused bits in its last byte; a point is
  // whole bytes, so this is 0.
  Bytes bits{0x00};
  bits.insert(bits.end(), point.begin(), point.end());
  return der_seq({der_seq({der(0x06, alg), der(0x06, curve)}), der(0x03, bits)});
}

Bytes uncompressed(const mbedtls_ecp_keypair& kp) { return sm_test::point_bytes(kp.grp, kp.Q); }

TEST(Sm2PkParse, SubjectPublicKeyInfo) {
  PkKey sm2;
  Pk p256;
  ASSERT_EQ(mbedtls_pk_setup(&p256.v, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(p256.v), SeededRng::call, &sm2.rng), 0);
  const Bytes sm2_point = uncompressed(sm2.kp());
  const Bytes p256_point = uncompressed(*mbedtls_pk_ec(p256.v));
  Bytes off_curve = sm2_point;
  // Flips the lowest bit of the last coordinate byte. The length and the leading format byte stay
  // right, so only the check of the curve equation can refuse this point.
  off_curve.back() ^= 1;

  const Bytes ec = OID_BYTES(MBEDTLS_OID_EC_ALG_UNRESTRICTED);
  const Bytes ecdh = OID_BYTES(MBEDTLS_OID_EC_ALG_ECDH);
  const Bytes id_sm2 = OID_BYTES(MBEDTLS_OID_SM2);
  const Bytes curve_sm2 = OID_BYTES(MBEDTLS_OID_EC_GRP_SM2P256R1);
  const Bytes curve_p256 = OID_BYTES(MBEDTLS_OID_EC_GRP_SECP256R1);
  // The number after that of id-sm2. It stands in for the algorithm in one row and for the curve
  // in another, and the two must fail with different errors.
  const Bytes unknown = from_hex("2a811ccf5501822e");  // 1.2.156.10197.1.302

  // For keys that parse, type follows from algorithm and curve together: the SM2 curve makes an
  // SM2 key whichever of the three algorithms is named, id-sm2 stays SM2 even on secp256r1, and
  // ecPublicKey on secp256r1 remains a plain EC key. The failing rows expect an empty context,
  // hence NONE.
  struct Row {
    const char* name;
    Bytes der;
    int ret;
    mbedtls_pk_type_t type;
    mbedtls_ecp_group_id grp;
  };
  const Row rows[] = {
      {"ecPublicKey on sm2p256r1", spki(ec, curve_sm2, sm2_point), 0, MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"ecPublicKey on secp256r1", spki(ec, curve_p256, p256_point), 0, MBEDTLS_PK_ECKEY, MBEDTLS_ECP_DP_SECP256R1},
      {"id-sm2 on sm2p256r1", spki(id_sm2, curve_sm2, sm2_point), 0, MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"id-sm2 on secp256r1", spki(id_sm2, curve_p256, p256_point), 0, MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SECP256R1},
      {"ecDH on sm2p256r1", spki(ecdh, curve_sm2, sm2_point), 0, MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"unknown algorithm", spki(unknown, curve_sm2, sm2_point), MBEDTLS_ERR_PK_UNKNOWN_PK_ALG, MBEDTLS_PK_NONE,
       MBEDTLS_ECP_DP_NONE},
      {"unknown curve", spki(id_sm2, unknown, sm2_point), MBEDTLS_ERR_PK_UNKNOWN_NAMED_CURVE, MBEDTLS_PK_NONE,
       MBEDTLS_ECP_DP_NONE},
      {"point off the curve", spki(id_sm2, curve_sm2, off_curve), MBEDTLS_ERR_ECP_INVALID_KEY, MBEDTLS_PK_NONE,
       MBEDTLS_ECP_DP_NONE},
      {"sm2 point on secp256r1", spki(ec, curve_p256, sm2_point), MBEDTLS_ERR_ECP_INVALID_KEY, MBEDTLS_PK_NONE,
       MBEDTLS_ECP_DP_NONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pk pk;
    unsigned char* p = const_cast<unsigned char*>(row.der.data());
    ASSERT_EQ(mbedtls_pk_parse_subpubkey(&p, row.der.data() + row.der.size(), &pk.v), row.ret);
    EXPECT_EQ(mbedtls_pk_get_type(&pk.v), row.type);  // a failure leaves the context freed
    if (row.ret == 0) {
      // The parser moves p past what it has read, so ending exactly at the end of the data means
      // the whole structure was consumed.
      EXPECT_EQ(p, row.der.data() + row.der.size());
      const mbedtls_ecp_keypair* keypair = mbedtls_pk_ec(pk.v);
      ASSERT_NE(keypair, nullptr);
      EXPECT_EQ(keypair->grp.id, row.grp);
      EXPECT_STREQ(mbedtls_pk_get_name(&pk.v), row.type == MBEDTLS_PK_SM2 ? "SM2" : "EC");
      // The expected point goes by the curve and not by the type, since the id-sm2 row on
      // secp256r1 yields an SM2 key that holds the P-256 point.
      EXPECT_EQ(uncompressed(*keypair), row.grp == MBEDTLS_ECP_DP_SM2P256R1 ? sm2_point : p256_point);
    }
  }
}

TEST(Sm2PkParse, OpenSslPublicKeysAreSm2Keys) {
  for (int i = 0; i < 3; ++i) {
    // These keys come from OpenSSL's own generator, so unlike the seeded ones they differ from run
    // to run.
    const sm_test::Pkey key = sm_test::sm2_keygen();
    const Bytes der = sm_test::spki_der(key.get());
    Pk pk;
    ASSERT_EQ(mbedtls_pk_parse_public_key(&pk.v, der.data(), der.size()), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&pk.v), MBEDTLS_PK_SM2);
    // The point is OpenSSL's: our encryption to it decrypts there.
    SeededRng rng(static_cast<unsigned>(i));
    const Bytes msg = as_bytes("to an OpenSSL key");
    Bytes ct(msg.size() + 116);
    size_t len = 0;
    ASSERT_EQ(mbedtls_pk_encrypt(&pk.v, msg.data(), msg.size(), ct.data(), &len, ct.size(), SeededRng::call, &rng),
              0);
    ct.resize(len);
    EXPECT_EQ(sm_test::openssl_crypt(key.get(), ct, false), msg);
  }
}

// Private keys as OpenSSL writes them, and as a PKCS#8 writer that names
// the algorithm id-sm2 would: on the SM2 curve each is an SM2 key whose pair
// matches its certificate and whose signatures OpenSSL accepts; the curve
// decides, as for public keys.
TEST(Sm2PkParse, PrivateKeysOnTheSm2CurveAreSm2Keys) {
  const sm_test::Pkey sm2 = sm_test::sm2_keygen();
  const sm_test::Pkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const Bytes sec1 = sm_test::sec1_der(sm2.get());
  // PrivateKeyInfo with id-sm2 and a curve, around a SEC1 key.
  auto id_sm2_pkcs8 = [](const Bytes& curve, const Bytes& inner) {
    // The outer fields are version 0, the algorithm with its curve, and an OCTET STRING that wraps
    // the SEC1 key. The curve must be the one that inner belongs to, so the callers pass the two
    // as a matching pair.
    return der_seq({der(0x02, {0x00}), der_seq({der(0x06, OID_BYTES(MBEDTLS_OID_SM2)), der(0x06, curve)}),
                    der(0x04, inner)});
  };
  auto text = [](const std::string& pem) { return Bytes(pem.begin(), pem.end() + 1); };  // with its NUL

  const sm_test::TempDir dir;
  struct Row {
    const char* name;
    Bytes key;
    // A borrowed pointer: sm2 and p256 own the keys and are declared before the table, so they
    // outlive it. It makes the certificate and later verifies the signature.
    EVP_PKEY* owner;  // the key behind it
    mbedtls_pk_type_t type;
    mbedtls_ecp_group_id grp;
  };
  const Row rows[] = {
      {"PKCS#8 PEM", text(sm_test::pem("PRIVATE KEY", sm_test::pkcs8_der(sm2.get()))), sm2.get(), MBEDTLS_PK_SM2,
       MBEDTLS_ECP_DP_SM2P256R1},
      {"PKCS#8 DER", sm_test::pkcs8_der(sm2.get()), sm2.get(), MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"SEC1 PEM", text(sm_test::pem("EC PRIVATE KEY", sec1)), sm2.get(), MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"SEC1 DER", sec1, sm2.get(), MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      {"PKCS#8 id-sm2 DER", id_sm2_pkcs8(OID_BYTES(MBEDTLS_OID_EC_GRP_SM2P256R1), sec1), sm2.get(), MBEDTLS_PK_SM2,
       MBEDTLS_ECP_DP_SM2P256R1},
      {"PKCS#8 id-sm2 PEM",
       text(sm_test::pem("PRIVATE KEY", id_sm2_pkcs8(OID_BYTES(MBEDTLS_OID_EC_GRP_SM2P256R1), sec1))), sm2.get(),
       MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SM2P256R1},
      // The controls: the EC key types stay on other curves, id-sm2 stays SM2.
      {"P-256 PKCS#8 DER", sm_test::pkcs8_der(p256.get()), p256.get(), MBEDTLS_PK_ECKEY, MBEDTLS_ECP_DP_SECP256R1},
      {"P-256 SEC1 PEM", text(sm_test::pem("EC PRIVATE KEY", sm_test::sec1_der(p256.get()))), p256.get(),
       MBEDTLS_PK_ECKEY, MBEDTLS_ECP_DP_SECP256R1},
      {"id-sm2 on secp256r1", id_sm2_pkcs8(OID_BYTES(MBEDTLS_OID_EC_GRP_SECP256R1), sm_test::sec1_der(p256.get())),
       p256.get(), MBEDTLS_PK_SM2, MBEDTLS_ECP_DP_SECP256R1},
  };
  int file_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Issued by the owner to itself, so the certificate carries the public half of the key under
    // test and can be paired with the parsed private key below.
    const Bytes cert = sm_test::make_cert("Key owner", row.owner, "Key owner", row.owner, 1, false);
    Crt crt;
    ASSERT_EQ(crt.add(cert), 0);
    const std::string file = dir.write("key" + std::to_string(file_number++), row.key);

    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "mbedtls_pk_parse_keyfile" : "mbedtls_pk_parse_key");
      Pk pk;
      // For PEM text the size passed to mbedtls_pk_parse_key has to include the closing NUL,
      // without which the parser does not recognise PEM. Both calls give no password, as the keys
      // are not encrypted.
      ASSERT_EQ(from_file ? mbedtls_pk_parse_keyfile(&pk.v, file.c_str(), nullptr)
                          : mbedtls_pk_parse_key(&pk.v, row.key.data(), row.key.size(), nullptr, 0),
                0);
      EXPECT_EQ(mbedtls_pk_get_type(&pk.v), row.type);
      const mbedtls_ecp_keypair* keypair = mbedtls_pk_ec(pk.v);
      ASSERT_NE(keypair, nullptr);
      EXPECT_EQ(keypair->grp.id, row.grp);
      // Mismatch is expected in one row, id-sm2 on secp256r1: the private key is SM2 by its
      // algorithm, while the certificate's P-256 key is read as ECKEY. In the other rows both
      // types agree and the pair must match.
      EXPECT_EQ(mbedtls_pk_check_pair(&crt.c.pk, &pk.v), row.type == mbedtls_pk_get_type(&crt.c.pk)
                                                             ? 0
                                                             : MBEDTLS_ERR_PK_TYPE_MISMATCH);
      // The P-256 controls stop here, including the one typed SM2, since the OpenSSL check applies
      // to keys on the SM2 curve.
      if (row.grp == MBEDTLS_ECP_DP_SM2P256R1) {
        // An SM2 signature of a digest, which OpenSSL checks as one.
        const Bytes e = from_hex("6d5f0b9e3c2a4f8e1d7c6b5a49382716a5b4c3d2e1f00f1e2d3c4b5a69788796");
        Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
        size_t len = 0;
        SeededRng rng(7);
        ASSERT_EQ(
            mbedtls_pk_sign(&pk.v, MBEDTLS_MD_SM3, e.data(), e.size(), sig.data(), &len, SeededRng::call, &rng), 0);
        // Cuts the buffer to the signature's real length; leftover bytes after the DER structure
        // would otherwise be passed to OpenSSL as part of it.
        sig.resize(len);
        EXPECT_TRUE(sm_test::openssl_verify_digest(row.owner, e, sig));
      }
    }
  }
}

}  // namespace
