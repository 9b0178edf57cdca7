// SM3: the published examples, the md-layer registration and a
// differential comparison with OpenSSL's SM3 and HMAC-SM3, each on the
// CPU's fast path and on the portable code; and the two paths byte for
// byte against each other.
#include <mbedtls/fastpath.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sm3.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::to_hex;

// This looks the descriptor up by type, so the tests that use it depend on SM3 being registered.
// They pass the result on unchecked; RegisteredInTheMdLayer is where null is ruled out.
const mbedtls_md_info_t* sm3_info() { return mbedtls_md_info_from_type(MBEDTLS_MD_SM3); }

using Sm3Context = sm_test::Scoped<mbedtls_sm3_context, mbedtls_sm3_init, mbedtls_sm3_free>;
using MdContext = sm_test::Scoped<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free>;

// The pieces must add up to the message size: a larger sum would read past the end, a smaller one
// would hash only a prefix. For "abc", {0, 1, 0, 0, 2, 0} starts its pieces at offsets 0, 0, 1, 1,
// 1 and 3. Failures are recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string sm3_stepwise(const Bytes& message, const std::vector<size_t>& pieces) {
  Sm3Context ctx;
  EXPECT_EQ(mbedtls_sm3_starts_ret(ctx.get()), 0);
  size_t at = 0;
  for (size_t piece : pieces) {
    EXPECT_EQ(mbedtls_sm3_update_ret(ctx.get(), message.data() + at, piece), 0);
    at += piece;
  }
  std::array<unsigned char, 32> digest{};
  EXPECT_EQ(mbedtls_sm3_finish_ret(ctx.get(), digest.data()), 0);
  return to_hex(digest.data(), digest.size());
}

std::string openssl_sm3(const Bytes& message) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  // EVP_Digest reports success as 1, where the mbedtls calls report it as 0.
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sm3(), nullptr), 1);
  EXPECT_EQ(size, 32u);
  return to_hex(digest.data(), digest.size());
}

// Runs a test once on the fast path (where the CPU has one) and once on the
// portable code.
class Sm3OnPath : public ::testing::TestWithParam<bool> {
 protected:
  // The argument is a mask of paths to switch off, so the sense is inverted: parameter true passes
  // 0 and leaves the fast path on, false passes the SM3 bit and forces the portable code. The call
  // returns the previous mask, which is kept for TearDown.
  void SetUp() override { saved_ = mbedtls_fastpath_set_off(GetParam() ? 0 : MBEDTLS_FASTPATH_SM3_AVX); }
  // The mask outlives the test object, so it has to be put back or later tests would run on the
  // wrong path. GoogleTest calls TearDown even when a failed ASSERT has left the test body early.
  void TearDown() override { mbedtls_fastpath_set_off(saved_); }

 private:
  unsigned saved_ = 0;
};
using HmacSm3OnPath = Sm3OnPath;

// The result becomes the end of the test name, as in
// Paths/Sm3OnPath.EmptyUpdatesChangeNothing/Portable, so it must differ for each parameter and
// hold only letters, digits and underscores.
std::string path_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Portable"; }

INSTANTIATE_TEST_SUITE_P(Paths, Sm3OnPath, ::testing::Bool(), path_name);
// HmacSm3OnPath is an alias of the same class, but TEST_P builds the suite from the name as
// written. It is therefore a suite of its own, and its tests would not run without this second
// instantiation.
INSTANTIATE_TEST_SUITE_P(Paths, HmacSm3OnPath, ::testing::Bool(), path_name);

// The digest is lower-case hex, the form to_hex returns, because the two are compared as strings.
struct Known {
  std::string message;
  const char* digest;
};

TEST_P(Sm3OnPath, PublishedExamplesThroughEveryInterface) {
  std::string abcd16;
  // 16 times 4 characters make 64 bytes, exactly one block, so the padding has to go into a block
  // of its own.
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const Known cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Bytes message = sm_test::as_bytes(c.message);
    // The message goes in as a single piece; for the empty message that is one update of zero
    // bytes.
    EXPECT_EQ(sm3_stepwise(message, {message.size()}), c.digest);

    std::array<unsigned char, 32> digest{};
    ASSERT_EQ(mbedtls_sm3_ret(message.data(), message.size(), digest.data()), 0);
    EXPECT_EQ(to_hex(digest.data(), 32), c.digest);

    // Clearing the buffer keeps the correct digest of the previous call from hiding an md call
    // that wrote nothing.
    digest.fill(0);
    ASSERT_EQ(mbedtls_md(sm3_info(), message.data(), message.size(), digest.data()), 0);
    EXPECT_EQ(to_hex(digest.data(), 32), c.digest);
  }
}

TEST_P(Sm3OnPath, EmptyUpdatesChangeNothing) {
  const Bytes abc = sm_test::as_bytes("abc");
  // The empty pieces come before the first byte, between bytes and after the last one, so the
  // digest must still be that of plain "abc".
  EXPECT_EQ(sm3_stepwise(abc, {0, 1, 0, 0, 2, 0}),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// Lengths around the padding boundary (from 56 bytes on the length field
// moves into a second block) and up to hundreds of blocks in one update,
// against OpenSSL, each hashed whole and in random pieces.
TEST_P(Sm3OnPath, MatchesOpenSslOnAnyLengthAndSplit) {
  // The fixed seed repeats the same lengths, messages and splits on every run, and on both paths,
  // so a failure can be reproduced.
  std::mt19937 rng(0x5133);
  // Padding adds at least 9 bytes, one marker and eight for the length. 55 + 9 = 64 still fits one
  // block while 56 needs two; 119 + 9 = 128 fits two while 120 needs three. The last entry is 256
  // full blocks and 5 bytes over.
  std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 16384 + 5};
  for (int i = 0; i < 40; ++i) lengths.push_back(std::uniform_int_distribution<size_t>(0, 3000)(rng));
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes message = sm_test::random_bytes(rng, length);
    const std::string expected = openssl_sm3(message);
    EXPECT_EQ(sm3_stepwise(message, {length}), expected);
    EXPECT_EQ(sm3_stepwise(message, sm_test::random_split(rng, length)), expected);
  }
}

TEST_P(Sm3OnPath, CloneContinuesIndependently) {
  const Bytes message = sm_test::as_bytes("the running hash of a handshake");
  Sm3Context running, copy;
  ASSERT_EQ(mbedtls_sm3_starts_ret(running.get()), 0);
  // Ten bytes do not fill a block, so they are still waiting in the buffer. The clone has to carry
  // over that buffer and the byte count, not just the chaining state.
  ASSERT_EQ(mbedtls_sm3_update_ret(running.get(), message.data(), 10), 0);
  mbedtls_sm3_clone(copy.get(), running.get());

  std::array<unsigned char, 32> intermediate{}, whole{};
  // The copy is finished before the original gets its remaining bytes. If the two shared any
  // state, the padding added here would spoil the second digest.
  ASSERT_EQ(mbedtls_sm3_finish_ret(copy.get(), intermediate.data()), 0);
  ASSERT_EQ(mbedtls_sm3_update_ret(running.get(), message.data() + 10, message.size() - 10), 0);
  ASSERT_EQ(mbedtls_sm3_finish_ret(running.get(), whole.data()), 0);

  EXPECT_EQ(to_hex(intermediate.data(), 32), openssl_sm3(Bytes(message.begin(), message.begin() + 10)));
  EXPECT_EQ(to_hex(whole.data(), 32), openssl_sm3(message));
  // Freeing null must be accepted; the test passes this point simply by returning from the call.
  mbedtls_sm3_free(nullptr);
}

TEST(Sm3FastPath, InUseWhereTheCpuHasItUnlessSwitchedOff) {
#if defined(__x86_64__)
  // Both features are required: a CPU with AVX but without BMI2 must not report the fast path. The
  // builtin exists for x86 targets, hence the preprocessor guard.
  const int cpu_has_it = __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2");
#else
  const int cpu_has_it = 0;
#endif
  // Nothing may be switched off while the default is examined, so the mask is cleared first and
  // the old one kept for the end.
  const unsigned saved = mbedtls_fastpath_set_off(0);
  // Both sides are reduced to yes or no, since the path's bit in the mask need not have the value
  // 1.
  EXPECT_EQ((mbedtls_fastpath_get() & MBEDTLS_FASTPATH_SM3_AVX) != 0, cpu_has_it != 0);
  mbedtls_fastpath_set_off(MBEDTLS_FASTPATH_SM3_AVX);
  // This holds on every CPU: where the fast path does not exist, its bit is clear anyway.
  EXPECT_EQ(mbedtls_fastpath_get() & MBEDTLS_FASTPATH_SM3_AVX, 0u);
  mbedtls_fastpath_set_off(saved);
}

// Every length up to five blocks and random ones up to hundreds, whole and
// in random pieces: the fast path gives the portable code's digest (it
// schedules a block during the one before, so runs of one, two and more
// blocks per call each take a way of their own).
TEST(Sm3FastPath, SameBytesAsThePortableCode) {
  std::mt19937 rng(0x706174);
  std::vector<size_t> lengths;
  // The upper bound is included, which gives the 321 lengths from 0 to 320.
  for (size_t length = 0; length <= 5 * 64; ++length) lengths.push_back(length);
  for (int i = 0; i < 30; ++i) lengths.push_back(std::uniform_int_distribution<size_t>(0, 20000)(rng));
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes message = sm_test::random_bytes(rng, length);
    const std::vector<size_t> pieces = sm_test::random_split(rng, length);
    // One test needs both paths here, so it switches them itself instead of using the fixture. The
    // portable digest is taken first as the expected value, and the mask is restored at the end of
    // each round. On a CPU without the fast path both runs use the portable code and agree
    // trivially.
    const unsigned saved = mbedtls_fastpath_set_off(MBEDTLS_FASTPATH_SM3_AVX);
    const std::string portable = sm3_stepwise(message, {length});
    mbedtls_fastpath_set_off(0);
    EXPECT_EQ(sm3_stepwise(message, {length}), portable);
    EXPECT_EQ(sm3_stepwise(message, pieces), portable);
    mbedtls_fastpath_set_off(saved);
  }
}

TEST(Sm3, FreeWipesTheContext) {
  const Bytes message = sm_test::as_bytes("a partial block stays in the buffer");
  // A bare context is used because the test calls free itself and then inspects the bytes left
  // behind.
  mbedtls_sm3_context ctx;
  mbedtls_sm3_init(&ctx);
  ASSERT_EQ(mbedtls_sm3_starts_ret(&ctx), 0);
  // The 35 bytes are less than a block, so message data is still in the context when it is freed.
  ASSERT_EQ(mbedtls_sm3_update_ret(&ctx, message.data(), message.size()), 0);
  mbedtls_sm3_free(&ctx);
  const mbedtls_sm3_context zero{};
  // The whole struct is compared, so a field added to the context must be wiped by free as well.
  EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof ctx));
}

TEST(Sm3, RegisteredInTheMdLayer) {
  const mbedtls_md_info_t* info = sm3_info();
  ASSERT_NE(info, nullptr);
  // The numeric value is pinned: SM3 is 10, and the lookup of 11 below must find nothing.
  EXPECT_EQ(MBEDTLS_MD_SM3, 10);
  EXPECT_EQ(mbedtls_md_get_type(info), MBEDTLS_MD_SM3);
  EXPECT_STREQ(mbedtls_md_get_name(info), "SM3");
  EXPECT_EQ(mbedtls_md_get_size(info), 32);
  EXPECT_EQ(mbedtls_md_info_from_string("SM3"), info);
  EXPECT_EQ(mbedtls_md_info_from_type(static_cast<mbedtls_md_type_t>(11)), nullptr);
  for (int type = 1; type <= 9; ++type) {
    const mbedtls_md_info_t* other = mbedtls_md_info_from_type(static_cast<mbedtls_md_type_t>(type));
    // A digest left out of the build gives null and is skipped. Those present must still map to
    // their own type.
    if (other != nullptr) {
      EXPECT_EQ(mbedtls_md_get_type(other), type);
    }
  }

  const int* list = mbedtls_md_list();
  EXPECT_EQ(list[0], MBEDTLS_MD_SM3);
  int count = 0;
  // The list ends with MBEDTLS_MD_NONE. Each comparison adds 0 or 1, so a total of 1 means SM3 is
  // listed without duplicates.
  for (const int* t = list; *t != MBEDTLS_MD_NONE; ++t) count += *t == MBEDTLS_MD_SM3;
  EXPECT_EQ(count, 1);
}

TEST_P(Sm3OnPath, MdContextStreamsClonesAndProcesses) {
  const Bytes message = sm_test::as_bytes("abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789");
  MdContext ctx, copy, sha;
  ASSERT_EQ(mbedtls_md_setup(ctx.get(), sm3_info(), 0), 0);
  // A clone needs a destination already set up for the same digest, so copy gets SM3. The SHA-256
  // context is there to be refused.
  ASSERT_EQ(mbedtls_md_setup(copy.get(), sm3_info(), 0), 0);
  ASSERT_EQ(mbedtls_md_setup(sha.get(), mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0), 0);

  ASSERT_EQ(mbedtls_md_starts(ctx.get()), 0);
  ASSERT_EQ(mbedtls_md_update(ctx.get(), message.data(), 20), 0);
  ASSERT_EQ(mbedtls_md_clone(copy.get(), ctx.get()), 0);
  // The mismatch is refused in both directions. Both digests are 32 bytes long, so comparing sizes
  // would not tell them apart.
  EXPECT_EQ(mbedtls_md_clone(sha.get(), ctx.get()), MBEDTLS_ERR_MD_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_md_clone(ctx.get(), sha.get()), MBEDTLS_ERR_MD_BAD_INPUT_DATA);
  ASSERT_EQ(mbedtls_md_update(copy.get(), message.data() + 20, message.size() - 20), 0);
  std::array<unsigned char, 32> digest{};
  ASSERT_EQ(mbedtls_md_finish(copy.get(), digest.data()), 0);
  EXPECT_EQ(to_hex(digest.data(), 32), openssl_sm3(message));

  // mbedtls_md_process compresses one block into the state, as the module does.
  Sm3Context direct;
  ASSERT_EQ(mbedtls_sm3_starts_ret(direct.get()), 0);
  // One call consumes a full 64-byte block, which the 72-byte message covers.
  ASSERT_EQ(mbedtls_internal_sm3_process(direct.get(), message.data()), 0);
  // Starting again drops the 20 bytes absorbed above, so both compressions begin from the initial
  // state.
  ASSERT_EQ(mbedtls_md_starts(ctx.get()), 0);
  ASSERT_EQ(mbedtls_md_process(ctx.get(), message.data()), 0);
  // md_ctx is an untyped pointer to the digest's own context. The cast is valid because ctx was
  // set up with SM3.
  const auto* through_md = static_cast<const mbedtls_sm3_context*>(ctx.v.md_ctx);
  EXPECT_EQ(0, memcmp(through_md->state, direct.v.state, sizeof direct.v.state));
}

TEST(Sm3, HasNoObjectIdentifierSoRsaRefusesIt) {
  const char* oid = nullptr;
  size_t oid_size = 0;
  EXPECT_EQ(mbedtls_oid_get_oid_by_md(MBEDTLS_MD_SM3, &oid, &oid_size), MBEDTLS_ERR_OID_NOT_FOUND);

  // A PKCS#1 v1.5 DigestInfo needs the digest's OID: with a working key,
  // SHA-256 signs and verifies while SM3 is refused.
  std::mt19937 rng(0x525341);
  // The lambda captures nothing, so it converts to the plain function pointer the RSA calls take;
  // the generator arrives through the state argument. Returning 0 means success.
  auto random = [](void* state, unsigned char* out, size_t size) {
    auto* gen = static_cast<std::mt19937*>(state);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((*gen)());
    return 0;
  };
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(mbedtls_rsa_gen_key(&rsa, random, &rng, 1024, 65537), 0);
  std::array<unsigned char, 32> hash{};
  // A 1024-bit key gives signatures of 1024 / 8 = 128 bytes.
  std::array<unsigned char, 128> sig{};
  // SHA-256 goes first and shows that the key works. Both digests are 32 bytes, so the refusal of
  // SM3 cannot come from the hash length.
  for (mbedtls_md_type_t md : {MBEDTLS_MD_SHA256, MBEDTLS_MD_SM3}) {
    const int expected = md == MBEDTLS_MD_SM3 ? MBEDTLS_ERR_RSA_BAD_INPUT_DATA : 0;
    EXPECT_EQ(mbedtls_rsa_rsassa_pkcs1_v15_sign(&rsa, random, &rng, MBEDTLS_RSA_PRIVATE, md, 32, hash.data(),
                                                sig.data()),
              expected);
    EXPECT_EQ(mbedtls_rsa_rsassa_pkcs1_v15_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md, 32,
                                                  hash.data(), sig.data()),
              expected);
  }
  mbedtls_rsa_free(&rsa);
}

std::string mbedtls_hmac_sm3(const Bytes& key, const Bytes& message) {
  std::array<unsigned char, 32> mac{};
  EXPECT_EQ(mbedtls_md_hmac(sm3_info(), key.data(), key.size(), message.data(), message.size(), mac.data()), 0);
  return to_hex(mac.data(), mac.size());
}

std::string openssl_hmac_sm3(const Bytes& key, const Bytes& message) {
  std::array<unsigned char, 32> mac{};
  unsigned int size = 0;
  // HMAC returns a pointer to the result, or null on failure, so success is tested against nullptr
  // and not against a number.
  EXPECT_NE(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
                 mac.data(), &size),
            nullptr);
  EXPECT_EQ(size, 32u);
  return to_hex(mac.data(), mac.size());
}

TEST_P(HmacSm3OnPath, PublishedExample) {
  EXPECT_EQ(mbedtls_hmac_sm3(Bytes(20, 0x0b), sm_test::as_bytes("Hi There")),
            "51b00d1fb49832bfb01c3ce27848e59f871d9ba938dc563b338ca964755cce70");
}

// Keys shorter than, equal to and longer than the 64-byte block (a longer
// key is hashed first), streamed in random pieces through the md context.
TEST_P(HmacSm3OnPath, MatchesOpenSslForKeysAroundTheBlockSize) {
  std::mt19937 rng(0x4d4143);
  for (size_t key_size : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(key_size);
    const Bytes key = sm_test::random_bytes(rng, key_size);
    const Bytes message = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 700)(rng));
    const std::string expected = openssl_hmac_sm3(key, message);
    EXPECT_EQ(mbedtls_hmac_sm3(key, message), expected);

    MdContext ctx;
    // The last argument asks for the HMAC buffers, which the hmac calls below need; the plain
    // hashing test passes 0.
    ASSERT_EQ(mbedtls_md_setup(ctx.get(), sm3_info(), 1), 0);
    for (int round = 0; round < 2; ++round) {  // reset starts the same key again
      if (round == 0) {
        ASSERT_EQ(mbedtls_md_hmac_starts(ctx.get(), key.data(), key.size()), 0);
      } else {
        ASSERT_EQ(mbedtls_md_hmac_reset(ctx.get()), 0);
      }
      size_t at = 0;
      // The generator has moved on by the second round, so the split is usually a different one,
      // yet the MAC must be the same.
      for (size_t piece : sm_test::random_split(rng, message.size())) {
        ASSERT_EQ(mbedtls_md_hmac_update(ctx.get(), message.data() + at, piece), 0);
        at += piece;
      }
      std::array<unsigned char, 32> mac{};
      ASSERT_EQ(mbedtls_md_hmac_finish(ctx.get(), mac.data()), 0);
      EXPECT_EQ(to_hex(mac.data(), 32), expected);
    }
  }
}

}  // namespace
