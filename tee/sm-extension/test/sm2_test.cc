// SM2 signature, encryption, key derivation and the identity hash: the
// published and checked known answers, round trips and the error rows.
#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/sm2.h>
#include <mbedtls/sm3.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "sm2_test_util.h"

namespace {

using sm_test::as_bytes;
using sm_test::Bytes;
using sm_test::concat;
using sm_test::der;
using sm_test::der_int;
using sm_test::der_seq;
using sm_test::from_hex;
using sm_test::ScriptedRng;
using sm_test::SeededRng;
using sm_test::Sm2Key;
using sm_test::to_hex;

// The widely used example key and nonce.
constexpr const char* kD = sm_test::kExampleKey;
constexpr const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
// The digest e that hash_z and hash_e give for kD, SM3, the default identity and "message digest".
// The first row of kSignatures checks that, so tests that start from kE can skip the hashing.
constexpr const char* kE = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
constexpr const char* kSig = sm_test::kExampleSignature;
constexpr const char* kN = sm_test::kSm2p256r1Order;
constexpr const char* kCiphertext =
    "307C022004EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73022100E858F9D81E5430A57B36DAAB8F"
    "950A3C64E6EE6A63094D99283AFF767E124DF0042059983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD87"
    "66041321886CA989CA9C7D58087307CA93092D651EFA";
// x2 || y2 of that ciphertext.
constexpr const char* kSharedXY =
    "335E18D751E51F040E27D468138B7AB1DC86AD7F981D7D416222FD6AB3ED230DAB743EBCFB22D64F7B6AB791F70658F25B48FA93"
    "E54064FDBFBED3F0BD847AC9";

// Picks the group on which load builds the key. TestCurve is filled in by hand, and its a differs
// from p - 3, so it also reaches arithmetic and hashing that cannot assume a = -3.
enum class Curve { Sm2p256r1, TestCurve };

// Sets the group first and then d and Q = [d]G, so afterwards the key can sign, verify, encrypt
// and decrypt. An ASSERT failing in a loader returns from that loader alone: the failure is
// recorded, but the calling test runs on.
void load(Sm2Key& key, Curve curve, const char* d) {
  if (curve == Curve::Sm2p256r1) {
    sm_test::load_sm2p256r1(key, d);
  } else {
    sm_test::load_test_curve(key, d);
  }
}

size_t md_size(mbedtls_md_type_t md) { return mbedtls_md_get_size(mbedtls_md_info_from_type(md)); }

// A null id becomes a null pointer with length 0, which selects the default identity. An id given
// by the caller goes in with its own length, counted in bytes.
Bytes hash_z(Sm2Key& key, mbedtls_md_type_t md, const Bytes* id) {
  Bytes z(md_size(md));
  EXPECT_EQ(mbedtls_sm2_hash_z(&key.kp, md, id ? id->data() : nullptr, id ? id->size() : 0, z.data()), 0);
  return z;
}

// z is passed without a length, so it has to be a full digest of the same md, as hash_z returns
// it. The result has that digest's size too, such as 20 bytes for SHA-1 and 64 for SHA-512.
Bytes hash_e(mbedtls_md_type_t md, const Bytes& z, const Bytes& msg) {
  Bytes e(md_size(md));
  EXPECT_EQ(mbedtls_sm2_hash_e(md, z.data(), msg.data(), msg.size(), e.data()), 0);
  return e;
}

// One full signing chain in hex: d and the identity give z, z and the message give e, and e with
// the nonce k gives der. Keeping the middle values shows at which step a mismatch begins.
struct SignatureCase {
  const char* name;
  Curve curve;
  const char* d;
  mbedtls_md_type_t md;
  const char* id_hex;  // null: the default identity
  const char* z;
  const char* e;
  const char* k;
  const char* der;
};

// The rows share the message "message digest", which KnownAnswers supplies. In "leading_zeros" the
// DER shows both effects of a short value: r is written in 1F (31) bytes, while s, also 31 bytes
// long, starts with C5 and so gets a 00 in front to stay positive, which makes its length 20 (32).
const SignatureCase kSignatures[] = {
    {"example", Curve::Sm2p256r1, kD, MBEDTLS_MD_SM3, nullptr,
     "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3", kE, kK, kSig},
    {"eight_byte_id", Curve::Sm2p256r1, kD, MBEDTLS_MD_SM3, "0102030405060708",
     "70191713DA3C15C0B7B932C1D7D8247F7CD91D06E289F25C2B2507F48AFD9D72",
     "0C0E3A3D614A5CE0F06BE62E16AC56782002C07AA04806790995863B23ACF557", kK,
     "3045022010FA36AEEFD7747952701854A524552E6160EF58AE4F428858F9950851C18FCA0221008947B0FEE82F560CFEB69260"
     "10B7318D2FA38436ED4B301A7B765C0D3080C721"},
    {"sha256", Curve::Sm2p256r1, kD, MBEDTLS_MD_SHA256, nullptr,
     "261656AA44307CBFE400B95AB41A6F20A0C53A61C87E199A391F29C9341EB081",
     "A50A3E38F94797EFCBD70B2F20466BA7DDD8CBB4514713583C941C8881D670DD", kK,
     "3045022100A9F63AAA87D4AF882DDB3D55AEBE6A5E1F36FA925F4E4F678BF82B55AFEB0B500220589B8AFEB8EB7D20AC0B6A06"
     "3EF0C8F682EE94D77CCF51D468CB4861556EF0ED"},
    // d, Qx, k, r and s all begin with a zero byte.
    {"leading_zeros", Curve::Sm2p256r1, "001734678EAE66FC7DE7222224109DF40195BBCFC048DDE54AF60C9915658552",
     MBEDTLS_MD_SM3, nullptr, "EDECF4C42FC2C05C023CB03B9EB1792A4FF6049DEF052322AEAD090D56513047",
     "E8CB556C795900A190BC5D69DC47653F07035396F682C7BACF1EACA4ACA58B1E",
     "001FC140DEEB7A931E9F7675BCE310A3C9B369AF9FFAD79028E5ECC83FB2AEA9",
     "3043021F18216DCE64D3C952733A1524CD44004BAC9D1A3674DCEA80BCBF9741233920022000C57714A19CA3F741313952173C"
     "44AEFFDC45A2512EA6144913853AD5CC35B5"},
    // The annex example on the test curve (a is not p - 3).
    {"annex_test_curve", Curve::TestCurve, "128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263",
     MBEDTLS_MD_SM3, "414C494345313233405941484F4F2E434F4D",
     "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A",
     "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76",
     "6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F",
     "3044022040F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D102206FC6DAC32C5D5CF10C77DFB20F"
     "7C2EB667A457872FB09EC56327A67EC7DEEBE7"},
};

// Each step feeds on the computed result of the step before, not on the table, so a wrong Z also
// shows up in e and in the signature. The first failure reported for a row is the one to look at.
TEST(Sm2Signature, KnownAnswers) {
  for (const SignatureCase& c : kSignatures) {
    SCOPED_TRACE(c.name);
    Sm2Key key;
    load(key, c.curve, c.d);
    // Kept in a named variable because hash_z receives its address on the next line. For a row
    // without an identity it stays empty and a null pointer is passed in its place.
    const Bytes id = c.id_hex ? from_hex(c.id_hex) : Bytes{};
    const Bytes z = hash_z(key, c.md, c.id_hex ? &id : nullptr);
    EXPECT_EQ(z, from_hex(c.z));
    const Bytes e = hash_e(c.md, z, as_bytes("message digest"));
    EXPECT_EQ(e, from_hex(c.e));

    // The nonce has to be exactly as long as the library asks for, or ScriptedRng returns its
    // error. With k fixed the signature is deterministic and can be compared byte for byte.
    ScriptedRng rng{{from_hex(c.k)}};
    std::array<unsigned char, MBEDTLS_ECDSA_MAX_LEN> sig{};
    size_t slen = 0;
    ASSERT_EQ(mbedtls_sm2_sign_asn1(&key.kp, c.md, e.data(), sig.data(), &slen, ScriptedRng::call, &rng), 0);
    // DER signatures vary in length with the leading bytes of r and s, so just the slen bytes
    // written are compared, not the whole buffer.
    EXPECT_EQ(Bytes(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(slen)), from_hex(c.der));
    EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, c.md, e.data(), e.size(), sig.data(), slen), 0);
  }
}

// The nonce of this signature is not known here, so it can be verified but not reproduced. It
// covers the verifier with a signature that the library under test did not make.
TEST(Sm2Signature, VerifiesOpenSslsRandomNonceSignature) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  const Bytes e = from_hex(kE);
  const Bytes sig = from_hex(
      "3044022063EB8866F514DB863286F149F0F11B8A1B26D7BD2042E40F267B6C994BBC924E022026C81D8032315B67955A9ABB5D4E"
      "D22CB720FD42A76046897E837A55D8FC0FF6");
  EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), e.size(), sig.data(), sig.size()), 0);
}

// Each bad row departs from a valid call in one respect, and the exact error code shows which
// check refused it: the digest and its length, the DER structure, the range of r and s, or the
// final comparison.
TEST(Sm2Signature, VerifyErrors) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  const Bytes e = from_hex(kE);
  const Bytes good = from_hex(kSig);
  // The r and s of kSig as plain 32-byte values. Both have their top bit set, so der_int puts the
  // 00 back in front when the rows below build new signatures from them.
  const Bytes r = from_hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
  const Bytes s = from_hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
  const Bytes n = from_hex(kN);
  const Bytes zero{0};
  Bytes flipped_e = e;
  flipped_e.back() ^= 1;
  Bytes inner_extra = good;  // one byte more inside the SEQUENCE
  // Raises the SEQUENCE length from 46 to 47 so that it covers the byte appended next. The value
  // stays below 80, so the short form still holds and the outer length is consistent.
  inner_extra[1] += 1;
  inner_extra.push_back(0);
  Bytes outer_extra = good;  // one byte behind the SEQUENCE
  outer_extra.push_back(0);
  // The header still announces 46 (70) content bytes while 69 are left, so parsing already stops
  // at the SEQUENCE.
  Bytes truncated(good.begin(), good.end() - 1);

  struct Row {
    const char* name;
    Bytes sig;
    Bytes hash;
    mbedtls_md_type_t md;
    int expected;
  };
  // r and s must lie in 1 to n - 1, hence the rows with 0 and n. In "r_plus_s_is_n" both are in
  // range but t = (r + s) mod n is 0, which has an error of its own. "extra_byte_inside" parses
  // both integers and then finds a byte left over, whereas "extra_byte_behind" fails earlier,
  // because the SEQUENCE length does not reach the end of the input.
  const Row rows[] = {
      {"valid", good, e, MBEDTLS_MD_SM3, 0},
      {"e_changed", good, flipped_e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_FAILED},
      {"r_zero", der_seq({der_int(zero), der_int(s)}), e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_RANGE},
      {"r_n", der_seq({der_int(n), der_int(s)}), e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_RANGE},
      {"s_zero", der_seq({der_int(r), der_int(zero)}), e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_RANGE},
      {"s_n", der_seq({der_int(r), der_int(n)}), e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_RANGE},
      {"r_plus_s_is_n",
       from_hex("3045022100F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B302200A5FC4F8B72D3B9CF115"
                "3AEC1E447E5E18BF0532F9F04DEA100F755C4AEE2070"),
       e, MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_VERIFY_ZERO},
      {"hash_31_bytes", good, Bytes(e.begin(), e.end() - 1), MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_BAD_INPUT_DATA},
      {"unknown_digest", good, e, MBEDTLS_MD_NONE, MBEDTLS_ERR_SM2_BAD_INPUT_DATA},
      {"extra_byte_inside", inner_extra, e, MBEDTLS_MD_SM3, MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH},
      {"extra_byte_behind", outer_extra, e, MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH},
      {"empty", {}, e, MBEDTLS_MD_SM3, MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
      {"truncated", truncated, e, MBEDTLS_MD_SM3, MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
      {"set_not_sequence", concat({Bytes{0x31}, Bytes(good.begin() + 1, good.end())}), e, MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
      {"s_missing", der_seq({der_int(r)}), e, MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
      {"s_octet_string", der_seq({der_int(r), der(0x04, s)}), e, MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, row.md, row.hash.data(), row.hash.size(), row.sig.data(),
                                      row.sig.size()),
              row.expected);
  }
}

TEST(Sm2Signature, PublicPointOffTheCurveIsRefused) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  // Moves the public point off the curve and leaves the hash and signature valid, so the refusal
  // has to come from the check of the key.
  ASSERT_EQ(mbedtls_mpi_add_int(&key.kp.Q.Y, &key.kp.Q.Y, 1), 0);
  const Bytes e = from_hex(kE), sig = from_hex(kSig);
  EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), e.size(), sig.data(), sig.size()),
            MBEDTLS_ERR_ECP_INVALID_KEY);
}

// Covers the ways signing can end without a signature: no usable nonce, a failing generator, an
// unknown digest and a private key that the formula cannot use.
TEST(Sm2Signature, SignErrors) {
  const Bytes e = from_hex(kE);
  std::array<unsigned char, MBEDTLS_ECDSA_MAX_LEN> sig{};
  size_t slen = 0;

  // Nonces never in range: 30 candidates tested, then one more draw.
  struct NonceRow {
    const char* name;
    Bytes draw;
  };
  // A nonce must lie in 1 to n - 1. These draws are just below the range, just above it, and the
  // largest 32-byte value.
  const NonceRow nonces[] = {{"zero", Bytes(32, 0)}, {"n", from_hex(kN)}, {"all_ones", Bytes(32, 0xFF)}};
  for (const NonceRow& row : nonces) {
    SCOPED_TRACE(row.name);
    Sm2Key key;
    sm_test::load_sm2p256r1(key, kD);
    // A single draw is enough, since ScriptedRng repeats its last one for as long as it is asked.
    // The retry limit is therefore what ends the loop.
    ScriptedRng rng{{row.draw}};
    EXPECT_EQ(mbedtls_sm2_sign_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), sig.data(), &slen, ScriptedRng::call, &rng),
              MBEDTLS_ERR_SM2_RANDOM_FAILED);
    // Pins the retry limit: 30 rejected candidates and one further draw make 31 calls. A change to
    // the library's retry loop shows up here.
    EXPECT_EQ(rng.calls, 31u);
  }

  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  // A failing generator ends the signature with its own error.
  ScriptedRng short_draws{{Bytes(31, 1)}};
  // The draw has 31 bytes where 32 are wanted, so ScriptedRng returns -0x7777, and this value must
  // reach the caller unchanged.
  EXPECT_EQ(mbedtls_sm2_sign_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), sig.data(), &slen, ScriptedRng::call,
                                  &short_draws),
            -0x7777);
  ScriptedRng rng{{from_hex(kK)}};
  EXPECT_EQ(mbedtls_sm2_sign_asn1(&key.kp, MBEDTLS_MD_NONE, e.data(), sig.data(), &slen, ScriptedRng::call, &rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);

  // d = n - 1: 1 + d has no inverse mod n.
  Sm2Key top;
  // This is n with its last byte lowered from 23 to 22. Signing needs the inverse of 1 + d, and
  // here 1 + d = n, which is 0 mod n.
  sm_test::load_sm2p256r1(top, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
  // rng replays kK, a nonce in range, so the error comes from the modular inverse and not from the
  // random numbers.
  EXPECT_EQ(mbedtls_sm2_sign_asn1(&top.kp, MBEDTLS_MD_SM3, e.data(), sig.data(), &slen, ScriptedRng::call, &rng),
            MBEDTLS_ERR_MPI_NOT_ACCEPTABLE);
}

// The seed is fixed, so the key and the nonces repeat from run to run. The digests give an e of
// 32, 20, 32 and 64 bytes, that is shorter than n, as long as n and longer.
TEST(Sm2Signature, RoundTripsWithEveryDigest) {
  SeededRng rng(2104);
  Sm2Key key;
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key.kp, SeededRng::call, &rng), 0);
  for (mbedtls_md_type_t md : {MBEDTLS_MD_SM3, MBEDTLS_MD_SHA1, MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA512}) {
    SCOPED_TRACE(static_cast<int>(md));
    // SHA-512's e is longer than n and is taken whole.
    const Bytes e = hash_e(md, hash_z(key, md, nullptr), as_bytes("round trip"));
    std::array<unsigned char, MBEDTLS_ECDSA_MAX_LEN> sig{};
    size_t slen = 0;
    ASSERT_EQ(mbedtls_sm2_sign_asn1(&key.kp, md, e.data(), sig.data(), &slen, SeededRng::call, &rng), 0);
    // The upper bound is 2 header bytes plus two INTEGERs of 2 + 33 bytes each, where 33 is a
    // 32-byte value with a 00 in front: 2 + 2 * 35 = 72.
    EXPECT_LE(slen, 72u);
    EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, md, e.data(), e.size(), sig.data(), slen), 0);
    Bytes other = e;
    // Flips the top bit of e. The value changes by a power of two, which is never a multiple of
    // the odd n, so the altered e cannot be equal to the old one mod n.
    other[0] ^= 0x80;
    EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, md, other.data(), other.size(), sig.data(), slen),
              MBEDTLS_ERR_SM2_VERIFY_FAILED);
  }
}

TEST(Sm2IdentityHash, DefaultIdentityAndLimits) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  // The 16 bytes that a null id stands for. Passing them explicitly must give the same Z.
  const Bytes explicit_default = as_bytes("1234567812345678");
  EXPECT_EQ(hash_z(key, MBEDTLS_MD_SM3, nullptr), hash_z(key, MBEDTLS_MD_SM3, &explicit_default));

  // The Z of the key-exchange form (8-byte id) of a key whose Qx begins with 00.
  Sm2Key zero_x;
  sm_test::load_sm2p256r1(zero_x, "001734678EAE66FC7DE7222224109DF40195BBCFC048DDE54AF60C9915658552");
  const Bytes id8 = from_hex("0102030405060708");
  EXPECT_EQ(hash_z(zero_x, MBEDTLS_MD_SM3, &id8),
            from_hex("372393A53B1EC7FA3BE20FA1EC24D5B48E2F1D0EF56FC8618DD4556EE5C07532"));

  std::array<unsigned char, 64> out{};
  // The identity's length is hashed as a 16-bit count of bits. 8191 bytes are 65528 bits and still
  // fit; 8192 bytes would be 65536.
  const Bytes longest(MBEDTLS_SM2_MAX_ID_LEN, 'a');
  EXPECT_EQ(mbedtls_sm2_hash_z(&key.kp, MBEDTLS_MD_SM3, longest.data(), longest.size(), out.data()), 0);
  // One byte more and the bit count no longer fits ENTL's 16 bits.
  const Bytes too_long(MBEDTLS_SM2_MAX_ID_LEN + 1, 'a');
  EXPECT_EQ(mbedtls_sm2_hash_z(&key.kp, MBEDTLS_MD_SM3, too_long.data(), too_long.size(), out.data()),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  // Here the null id is valid, as it selects the default identity, so the refusal is due to the
  // digest type.
  EXPECT_EQ(mbedtls_sm2_hash_z(&key.kp, MBEDTLS_MD_NONE, nullptr, 0, out.data()), MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_sm2_hash_e(MBEDTLS_MD_NONE, out.data(), out.data(), 1, out.data()),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);

  // The a = -3 groups keep a implicit; Z still hashes a = p - 3.
  Sm2Key nist;
  ASSERT_EQ(mbedtls_ecp_group_load(&nist.kp.grp, MBEDTLS_ECP_DP_SECP256R1), 0);
  // G serves as the public key, as if d were 1. Z depends on the public half alone, so no private
  // key is set.
  ASSERT_EQ(mbedtls_mpi_copy(&nist.kp.Q.X, &nist.kp.grp.G.X), 0);
  ASSERT_EQ(mbedtls_mpi_copy(&nist.kp.Q.Y, &nist.kp.grp.G.Y), 0);
  const Bytes p = sm_test::mpi_field(nist.kp.grp.P);
  Bytes a = p;
  // Works out p - 3 on the last byte alone: FF - 3 = FC needs no borrow from the bytes before it.
  a.back() = static_cast<unsigned char>(a.back() - 3);  // p ends in FF
  const Bytes g = concat({sm_test::mpi_field(nist.kp.grp.G.X), sm_test::mpi_field(nist.kp.grp.G.Y)});
  // The hash input of Z built by hand: the identity's length in bits (0080 = 128 for 16 bytes),
  // the identity, a, b, the generator and the public key. g stands twice because the public key is
  // G here. The total is 2 + 16 + 6 * 32 = 210 bytes.
  const Bytes input = concat({from_hex("0080"), explicit_default, a, sm_test::mpi_field(nist.kp.grp.B), g, g});
  Bytes expected(32);
  // Hashes with SM3 directly and not through mbedtls_sm2_hash_z, so the expected value does not
  // rest on the function being tested.
  ASSERT_EQ(mbedtls_sm3_ret(input.data(), input.size(), expected.data()), 0);
  EXPECT_EQ(hash_z(nist, MBEDTLS_MD_SM3, nullptr), expected);
}

struct KdfCase {
  const char* z;
  // Length of the output in bytes, not bits: the row with 19 expects 38 hex digits.
  uint32_t klen;
  const char* out;
};

// The output is a run of 32-byte SM3 blocks cut to klen. Lengths 19 and 32 cover a cut block and a
// whole one, and 100 needs three whole blocks and 4 bytes of a fourth. For the same z a shorter
// output is a prefix of a longer one.
TEST(Sm2Kdf, KnownAnswers) {
  const KdfCase cases[] = {
      {kSharedXY, 19, "44E60FDBF0BAE81437665374BEF26749046C9E"},
      {kSharedXY, 32, "44E60FDBF0BAE81437665374BEF26749046C9E038663294A24F3ECCC533E579A"},
      {kSharedXY, 100,
       "44E60FDBF0BAE81437665374BEF26749046C9E038663294A24F3ECCC533E579A75ABE2630D06376D2A947C0755C7C053CBB7D66046"
       "BC7B1E057698692EBD905E8FF15CD2879A1614F80A0E487A04A12BFE517D00E0145E46136036F0A83C853F637E691B"},
      {"616263", 32, "FE1EA80DAC6F100C33537BD24619EC7C72A1E8B1FFEAEFB1EB52A37791FDAF61"},
      {"616263", 0, ""},
  };
  // One context serves all the rows, so each derivation has to start its digest afresh and must
  // not depend on what the previous row left behind.
  sm_test::Scoped<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free> md;
  ASSERT_EQ(mbedtls_md_setup(md.get(), mbedtls_md_info_from_type(MBEDTLS_MD_SM3), 0), 0);
  for (const KdfCase& c : cases) {
    SCOPED_TRACE(c.klen);
    const Bytes z = from_hex(c.z);
    // The extra byte is a guard that must keep its AA. For klen 0 the guard is the whole buffer,
    // so that row checks that nothing is written at all.
    Bytes out(c.klen + 1, 0xAA);
    ASSERT_EQ(mbedtls_sm2_pbkdf2(md.get(), z.data(), z.size(), c.klen, out.data()), 0);
    EXPECT_EQ(out.back(), 0xAA) << "wrote past klen";
    out.pop_back();
    EXPECT_EQ(out, from_hex(c.out));
  }
}

// Like SignatureCase, but the message is held as bytes because it varies from row to row. der is
// the complete ciphertext: the point C1 as two INTEGERs, then C3 and C2 as OCTET STRINGs.
struct EncryptionCase {
  const char* name;
  Curve curve;
  const char* d;
  Bytes message;
  const char* k;
  const char* der;
};

// A message long enough to push the ciphertext's SEQUENCE past 127 bytes: 34 + 35 + 34 + 102 =
// 205, written as 81 CD. The OCTET STRING of 100 bytes itself keeps the short form.
Bytes bytes_0_to_99() {
  Bytes out(100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return out;
}

TEST(Sm2Encryption, KnownAnswers) {
  const EncryptionCase cases[] = {
      {"example", Curve::Sm2p256r1, kD, as_bytes("encryption standard"), kK, kCiphertext},
      {"hundred_bytes_long_form", Curve::Sm2p256r1, kD, bytes_0_to_99(), kK,
       "3081CD022004EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73022100E858F9D81E5430A57B36DAAB"
       "8F950A3C64E6EE6A63094D99283AFF767E124DF00420F68DFC97EF02CC42BC2D3AD64734DE701FD8134E5458E7573B940B5725"
       "2CABFC046444E70DD8F4BFEE133F6F597FB2FF6946147D8C1092763F5D3CEAF6D74F234985558AC0402923114A02BD562C79EAEE"
       "7CFB86E45372894D293D4FA2521280AE61CFB01E91C3DF5053B04344033649EF64AE002F53B44108114B396CABF461DB60031F0B"
       "78"},
      // k, x1 and x2 begin with a zero byte.
      {"leading_zeros", Curve::Sm2p256r1, "001734678EAE66FC7DE7222224109DF40195BBCFC048DDE54AF60C9915658552",
       as_bytes("encryption standard"), "001C1A98819383CEAB764A600C81D0423928EF965CB119279822ACF238028C86",
       "307B021F7B108D20A39983ABF6E719743585A6CEE2E08C018C65A3EDBB01D2EFF95C6602210092DC1DF3A4A9618E9F985BEDA3A6"
       "0750487EAB9F6A3947AD30D69B74F879E39F042033FCABF0B379B4ACDF1D04D44EAB60540B9DD22346F584BAC38B4823C9047AA9"
       "04134C87C622DC9ADEFC9566AD8D8410F9022D26B5"},
      {"annex_test_curve", Curve::TestCurve, "1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0",
       as_bytes("encryption standard"), "4C62EEFD6ECFC2B95B92FD6C3D9575148AFA17425546D49018E5388D49DD7B4F",
       "307B0220245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7022076CB9264C2A7E88E52B19903FD"
       "C47378F605E36811F5C07423A24B84400F01B804209C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653"
       "426D0413650053A89B41C418B0C3AAD00D886C00286467"},
  };
  for (const EncryptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sm2Key key;
    load(key, c.curve, c.d);
    const Bytes expected = from_hex(c.der);
    ScriptedRng rng{{from_hex(c.k)}};
    EXPECT_EQ(to_hex(sm_test::sm2_encrypt(key.kp, c.message, rng)), to_hex(expected));
    // One call shows that the nonce was accepted at once; a silent retry would replay the same k
    // and go unnoticed in the ciphertext.
    EXPECT_EQ(rng.calls, 1u);
    // Decrypts the table's ciphertext and not the one just made, so an error shared by encryption
    // and decryption cannot cancel itself out.
    EXPECT_EQ(sm_test::sm2_decrypt(key.kp, expected), c.message);
  }
}

TEST(Sm2Encryption, DecryptsOpenSslsCiphertext) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  const Bytes ct = from_hex(
      "307C02205BDAE837836FD6EB4BAE1B618AA8217A382DCFB0E6E0C3A8A401542D630788A5022100F18B3837F5A9CEDF1FAD746184"
      "416746DCE731074469BF63FA830B2D1C6028BE042062C8FA834F30E0E125AE23CF603198E34F367EACC7416FDB5229338ACC3721"
      "9E04132ED7CDFCD5DF7770195932BA9A10180439315B");
  // The nonce is unknown, so this direction alone can be checked, with a ciphertext that the
  // library under test did not make.
  EXPECT_EQ(sm_test::sm2_decrypt(key.kp, ct), as_bytes("encryption standard"));
}

// Reads SEQUENCE { INTEGER, INTEGER, OCTET STRING, OCTET STRING } and gives
// the lengths of the two octet strings.
std::pair<size_t, size_t> ciphertext_fields(const Bytes& ct) {
  // The ASN.1 readers want a non-const pointer to advance, but they do not write to the data.
  // EXPECT is used throughout, since a fatal ASSERT cannot stand in a function that returns a
  // value.
  unsigned char* p = const_cast<unsigned char*>(ct.data());
  const unsigned char* end = ct.data() + ct.size();
  size_t len = 0, c3 = 0, c2 = 0;
  mbedtls_mpi x;
  mbedtls_mpi_init(&x);
  EXPECT_EQ(mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
  // The SEQUENCE must end exactly where the buffer does, which also shows that the length reported
  // by the encryption is right.
  EXPECT_EQ(p + len, end);
  EXPECT_EQ(mbedtls_asn1_get_mpi(&p, end, &x), 0);
  EXPECT_EQ(mbedtls_asn1_get_mpi(&p, end, &x), 0);
  EXPECT_EQ(mbedtls_asn1_get_tag(&p, end, &c3, MBEDTLS_ASN1_OCTET_STRING), 0);
  // Reading a tag leaves p at the start of the content, so C3 has to be stepped over before the
  // next tag can be read.
  p += c3;
  EXPECT_EQ(mbedtls_asn1_get_tag(&p, end, &c2, MBEDTLS_ASN1_OCTET_STRING), 0);
  EXPECT_EQ(p + c2, end);
  mbedtls_mpi_free(&x);
  return {c3, c2};
}

// The mask comes in 32-byte blocks, so the sizes sit on both sides of one block. 1000 bytes take
// 31 whole blocks and 8 bytes more, and need two-byte DER lengths.
TEST(Sm2Encryption, RoundTripsAtBlockEdges) {
  SeededRng rng(2105);
  Sm2Key key;
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key.kp, SeededRng::call, &rng), 0);
  for (size_t size : {1, 31, 32, 33, 1000}) {
    SCOPED_TRACE(size);
    const Bytes message = sm_test::random_bytes(rng.engine, size);
    const Bytes ct = sm_test::sm2_encrypt(key.kp, message, rng);
    // C3 has the size of an SM3 digest, and C2 is the message xor the mask, so it is exactly as
    // long as the message.
    EXPECT_EQ(ciphertext_fields(ct), std::make_pair(size_t{32}, size));
    EXPECT_EQ(sm_test::sm2_decrypt(key.kp, ct), message);
  }
}

// A mask of zeros would leave the message readable in C2, so encryption must start over with a new
// nonce. A one-byte message makes this reachable, because its whole mask is one byte.
TEST(Sm2Encryption, AllZeroMaskDrawsANewNonce) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  // With this nonce the first byte of the mask is 00; the next nonce is kK.
  ScriptedRng rng{{from_hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BEC8"), from_hex(kK)}};
  const Bytes ct = sm_test::sm2_encrypt(key.kp, Bytes{0x5A}, rng);
  EXPECT_EQ(rng.calls, 2u);
  // C1 of kK, and C2 = M xor the first mask byte of kK's shared point (44).
  ASSERT_GE(ct.size(), 71u);
  const Bytes c1 = from_hex(kCiphertext);
  // Skips the two header bytes, as the total lengths differ, and compares the 34 bytes of x1 and
  // the 35 of y1: 2 + 34 + 35 = 71. Equal points mean that the second nonce was the one used.
  EXPECT_EQ(to_hex(Bytes(ct.begin() + 2, ct.begin() + 71)), to_hex(Bytes(c1.begin() + 2, c1.begin() + 71)));
  EXPECT_EQ(ct.back(), 0x5A ^ 0x44);
}

TEST(Sm2Encryption, EncryptErrors) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  Bytes out(256);
  size_t olen = 0;
  const Bytes message = as_bytes("m");
  ScriptedRng rng{{from_hex(kK)}};
  // An empty message is refused here, although decryption accepts a ciphertext whose C2 is empty,
  // as DecryptErrors shows.
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&key.kp, MBEDTLS_MD_SM3, message.data(), 0, out.data(), &olen,
                                     ScriptedRng::call, &rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&key.kp, MBEDTLS_MD_NONE, message.data(), 1, out.data(), &olen,
                                     ScriptedRng::call, &rng),
            MBEDTLS_ERR_MD_BAD_INPUT_DATA);
  ScriptedRng failing{{Bytes(31, 1)}};
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&key.kp, MBEDTLS_MD_SM3, message.data(), 1, out.data(), &olen,
                                     ScriptedRng::call, &failing),
            -0x7777);
  ScriptedRng never{{Bytes(32, 0)}};
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&key.kp, MBEDTLS_MD_SM3, message.data(), 1, out.data(), &olen,
                                     ScriptedRng::call, &never),
            MBEDTLS_ERR_SM2_RANDOM_FAILED);
  // Comes last because it spoils the public point that the calls above need. rng still replays the
  // valid kK, so only the key is wrong.
  ASSERT_EQ(mbedtls_mpi_add_int(&key.kp.Q.Y, &key.kp.Q.Y, 1), 0);
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&key.kp, MBEDTLS_MD_SM3, message.data(), 1, out.data(), &olen,
                                     ScriptedRng::call, &rng),
            MBEDTLS_ERR_ECP_INVALID_KEY);
}

TEST(Sm2Encryption, DecryptErrors) {
  Sm2Key key;
  sm_test::load_sm2p256r1(key, kD);
  const Bytes good = from_hex(kCiphertext);
  // The fields of the example ciphertext.
  const Bytes x1 = der_int(from_hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"));
  const Bytes y1 = der_int(from_hex("E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"));
  const Bytes c3 = from_hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
  const Bytes c2 = from_hex("21886CA989CA9C7D58087307CA93092D651EFA");
  // Proves that the separate fields rebuild the example exactly. Each row below that changes one
  // field then differs from a valid ciphertext in that field alone.
  ASSERT_EQ(der_seq({x1, y1, der(0x04, c3), der(0x04, c2)}), good);

  Bytes c3_changed = c3, c2_changed = c2;
  c3_changed[5] ^= 1;
  c2_changed[0] ^= 1;
  const Bytes y1_off = der_int(from_hex("E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF1"));
  Bytes outer_extra = good;
  outer_extra.push_back(0);
  // An empty message: C3 = SM3(x2 || y2) of the same shared point.
  const Bytes xy = from_hex(kSharedXY);
  Bytes empty_c3(32);
  // C3 is the hash of x2, the message and y2 in that order, so with no message it is the hash of
  // the two coordinates side by side.
  ASSERT_EQ(mbedtls_sm3_ret(xy.data(), xy.size(), empty_c3.data()), 0);

  struct Row {
    const char* name;
    Bytes ct;
    mbedtls_md_type_t md;
    int expected;
    Bytes message;
  };
  // "other_digest" gets past the length check, since SHA-256 is also 32 bytes long, and fails on
  // the comparison of C3. "field_order_c2_c3" puts the 19 bytes of C2 where C3 belongs and fails
  // on the length. "c2_length_past_end" announces 14 (20) bytes where 19 follow.
  const Row rows[] = {
      {"valid", good, MBEDTLS_MD_SM3, 0, as_bytes("encryption standard")},
      {"empty_c2", der_seq({x1, y1, der(0x04, empty_c3), der(0x04, {})}), MBEDTLS_MD_SM3, 0, {}},
      {"c3_changed", der_seq({x1, y1, der(0x04, c3_changed), der(0x04, c2)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_SM2_DECRYPT_MISMATCH, {}},
      {"c2_changed", der_seq({x1, y1, der(0x04, c3), der(0x04, c2_changed)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_SM2_DECRYPT_MISMATCH, {}},
      {"other_digest", good, MBEDTLS_MD_SHA256, MBEDTLS_ERR_SM2_DECRYPT_MISMATCH, {}},
      {"c3_31_bytes", der_seq({x1, y1, der(0x04, Bytes(c3.begin(), c3.end() - 1)), der(0x04, c2)}),
       MBEDTLS_MD_SM3, MBEDTLS_ERR_SM2_BAD_INPUT_DATA, {}},
      {"c1_off_curve", der_seq({x1, y1_off, der(0x04, c3), der(0x04, c2)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_INVALID_KEY, {}},
      {"field_order_c2_c3", der_seq({x1, y1, der(0x04, c2), der(0x04, c3)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_SM2_BAD_INPUT_DATA, {}},
      {"extra_byte_inside", der_seq({x1, y1, der(0x04, c3), der(0x04, c2), Bytes{0}}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH, {}},
      {"extra_byte_behind", outer_extra, MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH, {}},
      {"truncated", Bytes(good.begin(), good.end() - 1), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA, {}},
      {"c2_missing", der_seq({x1, y1, der(0x04, c3)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA, {}},
      {"c2_length_past_end", der_seq({x1, y1, der(0x04, c3), Bytes{0x04, 0x14}, c2}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA, {}},
      {"c3_integer", der_seq({x1, y1, der(0x02, c3), der(0x04, c2)}), MBEDTLS_MD_SM3,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG, {}},
      {"empty", {}, MBEDTLS_MD_SM3, MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA, {}},
      {"unknown_digest", good, MBEDTLS_MD_NONE, MBEDTLS_ERR_MD_BAD_INPUT_DATA, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // AA marks bytes that were never written. The extra byte also gives the row with an empty
    // ciphertext a real buffer to pass.
    Bytes out(row.ct.size() + 1, 0xAA);
    // A value that no row expects, so a successful call has to set the length itself, even to 0
    // for the empty message.
    size_t olen = 12345;
    const int ret = mbedtls_sm2_decrypt_asn1(&key.kp, row.md, row.ct.data(), row.ct.size(), out.data(), &olen);
    EXPECT_EQ(ret, row.expected);
    if (ret == 0) {
      // Fatal on purpose, because olen bounds the copy on the next line and a wrong value could
      // run past the buffer.
      ASSERT_EQ(olen, row.message.size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(olen)), row.message);
    } else {
      // Neither the mask nor an unchecked message is left behind.
      for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i] == 0xAA || out[i] == 0x00) << i;
    }
  }
}

}  // namespace
