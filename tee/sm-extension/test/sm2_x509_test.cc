// SM2 certificates and CRLs made by OpenSSL 3: parsing, chain verification
// over e = H(Z || tbs) with the default identity, CRL checks, and the
// rejections (tampered bytes, another key, an RSA issuer, a digest without
// Z, profiles without SM3 or the SM2 curve).
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/sm2.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sm2_x509_ref.h"

namespace {

using sm_test::as_bytes;
using sm_test::Bytes;
using sm_test::Crl;
using sm_test::Crt;
using sm_test::der;
using sm_test::der_seq;

// Replaces the first occurrence of `from` in `bytes` by `to` (same length).
Bytes replaced(Bytes bytes, const Bytes& from, const Bytes& to) {
  // The bytes are overwritten in place, so the DER length fields around them stay valid. A pattern
  // that is missing fails the expectation and returns the input unchanged, and only the first of
  // several matches is altered.
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

// The - 1 drops the string literal's closing NUL. What remains is the bare OID content without tag
// and length, which is why leaf_signed wraps it in der(0x06, ...).
const Bytes kSm2Sm3Oid(MBEDTLS_OID_SM2_SM3, MBEDTLS_OID_SM2_SM3 + sizeof(MBEDTLS_OID_SM2_SM3) - 1);

// Everything is made once: SM2 keys for a root, an intermediate, a leaf and
// an impostor, an RSA key, and the certificates and CRLs between them.
class Sm2Certificates : public ::testing::Test {
 protected:
  // The keys must exist before the certificates, and the certificates are linked by name as well
  // as by key: each issuer string has to repeat the subject string of the signer. GoogleTest runs
  // this once, ahead of the first test of the suite.
  static void SetUpTestSuite() {
    using sm_test::make_cert;
    using sm_test::make_crl;
    // release() hands the key from its smart pointer to a raw static pointer, so from here on
    // TearDownTestSuite has to free it.
    root_key = sm_test::sm2_keygen().release();
    inter_key = sm_test::sm2_keygen().release();
    leaf_key = sm_test::sm2_keygen().release();
    impostor_key = sm_test::sm2_keygen().release();
    rsa_key = sm_test::rsa_keygen().release();
    root = new Bytes(make_cert("SM2 Root", root_key, "SM2 Root", root_key, 1, true));
    inter = new Bytes(make_cert("SM2 Intermediate", inter_key, "SM2 Root", root_key, 2, true));
    // Serial 3 is the number that crl_leaf revokes, so the two must change together. With ca false
    // and no key usage given, the leaf carries no extensions.
    leaf = new Bytes(make_cert("SM2 Leaf", leaf_key, "SM2 Intermediate", inter_key, 3, false));
    // The names of the root and of the intermediate with other keys.
    impostor_root = new Bytes(make_cert("SM2 Root", impostor_key, "SM2 Root", impostor_key, 1, true));
    // It bears the name the leaf gives as its issuer, so a lookup by name finds it, but its RSA
    // key cannot have made the leaf's SM2 signature.
    rsa_inter = new Bytes(make_cert("SM2 Intermediate", rsa_key, "SM2 Intermediate", rsa_key, 4, true));
    // An RSA CA whose leaf is signed with RSA, so only its CRL is SM2.
    rsa_root = new Bytes(make_cert("RSA Root", rsa_key, "RSA Root", rsa_key, 5, true));
    // Only the signature is RSA here. The certified key is still the SM2 leaf key.
    rsa_leaf = new Bytes(make_cert("RSA Leaf", leaf_key, "RSA Root", rsa_key, 6, false));
    // No certificate above has serial 99 (they run from 1 to 6), so this CRL revokes none of them.
    crl_other = new Bytes(make_crl("SM2 Intermediate", inter_key, {99}));
    crl_leaf = new Bytes(make_crl("SM2 Intermediate", inter_key, {99, 3}));
    crl_impostor = new Bytes(make_crl("SM2 Intermediate", impostor_key, {99}));
    // The CRL names the RSA root as its issuer but is signed with an SM2 key, so the verifier
    // meets an SM2 signature while the CA it finds by name holds an RSA key.
    crl_rsa_root_sm2 = new Bytes(make_crl("RSA Root", impostor_key, {99}));
  }

  static void TearDownTestSuite() {
    // EVP_PKEY_free and delete both ignore null, and static pointers start as null, so entries
    // that were not created do no harm here.
    for (EVP_PKEY* key : {root_key, inter_key, leaf_key, impostor_key, rsa_key}) EVP_PKEY_free(key);
    for (Bytes* der : {root, inter, leaf, impostor_root, rsa_inter, rsa_root, rsa_leaf, crl_other, crl_leaf,
                       crl_impostor, crl_rsa_root_sm2}) {
      delete der;
    }
  }

  // The leaf with another signature algorithm (the same OID length, so only
  // the last byte changes, inside tbs and outside) and signature.
  static Bytes leaf_signed(unsigned char oid_last, const Bytes& tbs_sm3, const std::function<Bytes(const Bytes&)>& sign) {
    // X.509 wants the algorithm inside tbs and the one beside the signature to be equal, so the
    // changed OID goes into both. The swap has to come before sign, because the signature covers
    // the changed tbs.
    Bytes oid = kSm2Sm3Oid;
    oid.back() = oid_last;
    const Bytes tbs = replaced(tbs_sm3, kSm2Sm3Oid, oid);
    // A BIT STRING starts with its count of unused bits. A signature is whole bytes, so that count
    // is 0.
    Bytes bits{0x00};
    const Bytes sig = sign(tbs);
    bits.insert(bits.end(), sig.begin(), sig.end());
    return der_seq({tbs, der_seq({der(0x06, oid)}), der(0x03, bits)});
  }

  static Bytes leaf_tbs() {
    // tbs.p points into memory that belongs to the parsed certificate, so the bytes are copied out
    // before crt is released at the return.
    Crt crt;
    EXPECT_EQ(crt.add(*leaf), 0);
    return Bytes(crt.c.tbs.p, crt.c.tbs.p + crt.c.tbs.len);
  }

  // The members are static because GoogleTest builds a new fixture object for each test. The tests
  // share these objects and must leave them unchanged; altered variants are made from copies.
  static inline EVP_PKEY *root_key, *inter_key, *leaf_key, *impostor_key, *rsa_key;
  static inline Bytes *root, *inter, *leaf, *impostor_root, *rsa_inter, *rsa_root, *rsa_leaf;
  static inline Bytes *crl_other, *crl_leaf, *crl_impostor, *crl_rsa_root_sm2;
};

TEST_F(Sm2Certificates, ParseOpenSslCertificate) {
  Crt crt;
  ASSERT_EQ(crt.add(*leaf), 0);
  EXPECT_EQ(crt.c.sig_md, MBEDTLS_MD_SM3);
  EXPECT_EQ(crt.c.sig_pk, MBEDTLS_PK_SM2);
  EXPECT_EQ(mbedtls_pk_get_type(&crt.c.pk), MBEDTLS_PK_SM2);
  const mbedtls_ecp_keypair* crt_key = mbedtls_pk_ec(crt.c.pk);
  ASSERT_NE(crt_key, nullptr);
  EXPECT_EQ(crt_key->grp.id, MBEDTLS_ECP_DP_SM2P256R1);

  // The key is OpenSSL's leaf key.
  const Bytes spki = sm_test::spki_der(leaf_key);
  sm_test::Pk pk;
  ASSERT_EQ(mbedtls_pk_parse_public_key(&pk.v, spki.data(), spki.size()), 0);
  const mbedtls_ecp_keypair* openssl_key = mbedtls_pk_ec(pk.v);
  ASSERT_NE(openssl_key, nullptr);
  EXPECT_EQ(mbedtls_ecp_point_cmp(&openssl_key->Q, &crt_key->Q), 0);

  char info[2048];
  // The searches below match the column padding too, so a change in the spacing of the printed
  // text fails them.
  ASSERT_GT(mbedtls_x509_crt_info(info, sizeof info, "", &crt.c), 0);
  const std::string text = info;
  EXPECT_NE(text.find("signed using      : SM2 with SM3"), std::string::npos) << text;
  EXPECT_NE(text.find("SM2 key size      : 256 bits"), std::string::npos) << text;
}

TEST_F(Sm2Certificates, ChainAndCrlVerification) {
  // This is the default profile with nothing but the curve mask replaced, so the row that uses it
  // can fail on the curve alone and expects just BADCERT_BAD_KEY.
  const mbedtls_x509_crt_profile no_sm2_curve = {
      mbedtls_x509_crt_profile_default.allowed_mds, mbedtls_x509_crt_profile_default.allowed_pks,
      MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP256R1), 2048};
  // One letter of the subject changes and the length stays, so the certificate still parses and
  // its issuer name still leads to the intermediate. Only the signature check can notice.
  const Bytes tampered_leaf = replaced(*leaf, as_bytes("SM2 Leaf"), as_bytes("SM2 Leag"));
  // The revoked serial 99 (02 01 63) becomes 98.
  const Bytes tampered_crl = replaced(*crl_other, {0x02, 0x01, 0x63}, {0x02, 0x01, 0x62});

  struct Row {
    const char* name;
    std::vector<const Bytes*> chain;
    const Bytes* trust;
    const Bytes* crl;
    const mbedtls_x509_crt_profile* profile;
    uint32_t flags;
  };
  const auto& def = mbedtls_x509_crt_profile_default;
  // The expected flags are the exact set, not a minimum: the suite B row must report digest, key
  // type and curve together, and a passing row must report nothing.
  const Row rows[] = {
      {"leaf, intermediate, root", {leaf, inter}, root, nullptr, &def, 0},
      {"intermediate as the anchor", {leaf}, inter, nullptr, &def, 0},
      {"tampered leaf", {&tampered_leaf, inter}, root, nullptr, &def, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
      {"root of another key", {leaf, inter}, impostor_root, nullptr, &def, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
      {"issuer with an RSA key", {leaf}, rsa_inter, nullptr, &def, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
      {"suite B profile", {leaf, inter}, root, nullptr, &mbedtls_x509_crt_profile_suiteb,
       MBEDTLS_X509_BADCERT_BAD_MD | MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY},
      {"profile without the SM2 curve", {leaf, inter}, root, nullptr, &no_sm2_curve, MBEDTLS_X509_BADCERT_BAD_KEY},
      {"CRL revoking another serial", {leaf}, inter, crl_other, &def, 0},
      {"CRL revoking the leaf", {leaf}, inter, crl_leaf, &def, MBEDTLS_X509_BADCERT_REVOKED},
      {"CRL of another key", {leaf}, inter, crl_impostor, &def, MBEDTLS_X509_BADCRL_NOT_TRUSTED},
      {"tampered CRL", {leaf}, inter, &tampered_crl, &def, MBEDTLS_X509_BADCRL_NOT_TRUSTED},
      {"SM2 CRL of an RSA CA", {rsa_leaf}, rsa_root, crl_rsa_root_sm2, &def, MBEDTLS_X509_BADCRL_NOT_TRUSTED},
      {"RSA chain without CRL", {rsa_leaf}, rsa_root, nullptr, &def, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New objects for each row keep the certificates and CRLs of one row out of the next, since
    // parsing appends to a list.
    Crt chain, trust;
    Crl crl;
    // The leaf goes in first, because verification starts from the head of the chain and looks for
    // issuers in the rest.
    for (const Bytes* der : row.chain) ASSERT_EQ(chain.add(*der), 0);
    ASSERT_EQ(trust.add(*row.trust), 0);
    if (row.crl != nullptr) {
      ASSERT_EQ(crl.add(*row.crl), 0);
    }
    uint32_t flags = 0;
    // A row without a CRL passes null instead of the empty list. The null name means that no host
    // name is compared.
    const int ret = mbedtls_x509_crt_verify_with_profile(&chain.c, &trust.c, row.crl ? &crl.c : nullptr, row.profile,
                                                         nullptr, &flags, nullptr, nullptr);
    EXPECT_EQ(flags, row.flags);
    EXPECT_EQ(ret, row.flags == 0 ? 0 : MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  }
}

TEST_F(Sm2Certificates, SignatureDigestFollowsTheAlgorithmOid) {
  const Bytes tbs = leaf_tbs();
  // The intermediate's private key, read by the library from OpenSSL's DER.
  const Bytes key_der = sm_test::sec1_der(inter_key);
  sm_test::Pk inter_pk;
  ASSERT_EQ(mbedtls_pk_parse_key(&inter_pk.v, key_der.data(), key_der.size(), nullptr, 0), 0);
  // inter_kp points into inter_pk, so inter_pk must outlive the lambdas below that sign with it.
  mbedtls_ecp_keypair* inter_kp = mbedtls_pk_ec(inter_pk.v);
  ASSERT_NE(inter_kp, nullptr);

  // e = H(Z || tbs), Z with the default identity, as our sm2 module computes it.
  auto e_with_z = [&](mbedtls_md_type_t md, const Bytes& data) {
    // Z is itself a digest made with md, so the buffer takes the largest size, while e has exactly
    // the length of md: 20 bytes for SHA-1, 64 for SHA-512.
    std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> z{};
    Bytes e(mbedtls_md_get_size(mbedtls_md_info_from_type(md)));
    EXPECT_EQ(mbedtls_sm2_hash_z(inter_kp, md, nullptr, 0, z.data()), 0);
    EXPECT_EQ(mbedtls_sm2_hash_e(md, z.data(), data.data(), data.size(), e.data()), 0);
    return e;
  };
  // OpenSSL's SM2 signs with SM3 only; the other digests are signed by our
  // sm2 module over e = H(Z || tbs) with that digest.
  auto openssl_sm3 = [](const Bytes& data) { return sm_test::openssl_sign(inter_key, sm_test::default_id(), data); };
  sm_test::SeededRng rng(0x5eed0509);
  auto ours = [&](mbedtls_md_type_t md) {
    // md is captured by value because it is a parameter of the outer lambda, which has returned by
    // the time the signer runs. The other captures are locals of the test and are still alive
    // then.
    return [&, md](const Bytes& data) {
      const Bytes e = e_with_z(md, data);
      // The DER form of a signature varies in length, so the buffer starts at the maximum and is
      // cut to what was written.
      Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
      size_t len = 0;
      EXPECT_EQ(mbedtls_sm2_sign_asn1(inter_kp, md, e.data(), sig.data(), &len, sm_test::SeededRng::call, &rng), 0);
      sig.resize(len);
      return sig;
    };
  };
  const mbedtls_x509_crt_profile any_digest = {0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 2048};

  // oid_last sets the digest the certificate claims and sign the one really used. Where they
  // differ, as with 0x76 signed over a SHA-256 e, the signature must fail under both profiles, and
  // BAD_MD is added only under the default one.
  struct Row {
    const char* name;
    unsigned char oid_last;
    mbedtls_md_type_t md;
    std::function<Bytes(const Bytes&)> sign;
    uint32_t flags_default;  // with the default profile
    uint32_t flags_any;      // with a profile that admits every digest
  };
  const uint32_t untrusted = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  const Row rows[] = {
      {"sm2-with-sm3 by OpenSSL", 0x75, MBEDTLS_MD_SM3, openssl_sm3, 0, 0},
      {"sm2-with-sm3", 0x75, MBEDTLS_MD_SM3, ours(MBEDTLS_MD_SM3), 0, 0},
      {"sm2-with-sha1", 0x76, MBEDTLS_MD_SHA1, ours(MBEDTLS_MD_SHA1), MBEDTLS_X509_BADCERT_BAD_MD, 0},
      {"sm2-with-sha256", 0x77, MBEDTLS_MD_SHA256, ours(MBEDTLS_MD_SHA256), 0, 0},
      {"sm2-with-sha512", 0x78, MBEDTLS_MD_SHA512, ours(MBEDTLS_MD_SHA512), 0, 0},
      {"sm2-with-sha224", 0x79, MBEDTLS_MD_SHA224, ours(MBEDTLS_MD_SHA224), 0, 0},
      {"sm2-with-sha384", 0x7a, MBEDTLS_MD_SHA384, ours(MBEDTLS_MD_SHA384), 0, 0},
      // OpenSSL's raw signature of our e verifies; one over SM3(tbs) alone does not.
      {"e = SM3(Z || tbs)", 0x75, MBEDTLS_MD_SM3,
       [&](const Bytes& data) { return sm_test::openssl_sign_digest(inter_key, e_with_z(MBEDTLS_MD_SM3, data)); }, 0,
       0},
      {"e = SM3(tbs)", 0x75, MBEDTLS_MD_SM3,
       [](const Bytes& data) {
         return sm_test::openssl_sign_digest(inter_key, sm_test::md_digest(MBEDTLS_MD_SM3, data));
       },
       untrusted, untrusted},
      // The digest's profile check is recorded beside a failed signature.
      {"sm2-with-sha1 signed with SHA-256", 0x76, MBEDTLS_MD_SHA1, ours(MBEDTLS_MD_SHA256),
       MBEDTLS_X509_BADCERT_BAD_MD | untrusted, untrusted},
      {"sm2-with-sha256 signed with SM3", 0x77, MBEDTLS_MD_SHA256, openssl_sm3, untrusted, untrusted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The certificate is built once per row, so both profiles judge the same bytes and a
    // difference in flags comes from the profile.
    const Bytes cert = leaf_signed(row.oid_last, tbs, row.sign);
    for (auto [profile, expected] : {std::pair{&mbedtls_x509_crt_profile_default, row.flags_default},
                                     std::pair{&any_digest, row.flags_any}}) {
      Crt chain, trust;
      // Parsing does not check the signature, so the rows with a wrong one must get through here
      // too.
      ASSERT_EQ(chain.add(cert), 0);
      EXPECT_EQ(chain.c.sig_md, row.md);
      EXPECT_EQ(chain.c.sig_pk, MBEDTLS_PK_SM2);
      ASSERT_EQ(trust.add(*inter), 0);
      uint32_t flags = 0;
      mbedtls_x509_crt_verify_with_profile(&chain.c, &trust.c, nullptr, profile, nullptr, &flags, nullptr, nullptr);
      EXPECT_EQ(flags, expected) << (profile == &any_digest ? "any digest" : "default profile");
    }
  }
}

TEST(Sm2Profiles, DefaultAdmitsSm3AndSuiteBDoesNot) {
  // Five bits are set, one for each digest that the default profile accepts in the table above:
  // SM3, SHA-224, SHA-256, SHA-384 and SHA-512. SHA-1 is not among them.
  EXPECT_EQ(mbedtls_x509_crt_profile_default.allowed_mds, 0x2F0u);
  EXPECT_EQ(mbedtls_x509_crt_profile_default.allowed_pks, 0x0FFFFFFFu);
  EXPECT_EQ(mbedtls_x509_crt_profile_default.allowed_curves, 0x0FFFFFFFu);
  EXPECT_EQ(mbedtls_x509_crt_profile_default.rsa_min_bitlen, 2048u);
  EXPECT_EQ(mbedtls_x509_crt_profile_suiteb.allowed_mds & MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SM3), 0u);
  EXPECT_EQ(mbedtls_x509_crt_profile_suiteb.allowed_pks & MBEDTLS_X509_ID_FLAG(MBEDTLS_PK_SM2), 0u);
  EXPECT_EQ(mbedtls_x509_crt_profile_suiteb.allowed_curves & MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SM2P256R1), 0u);
}

}  // namespace
