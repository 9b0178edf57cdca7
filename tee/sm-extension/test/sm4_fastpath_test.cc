// The multi-block paths of SM4 and the GCM module against OpenSSL (and the
// GCM reference on OpenSSL's SM4-ECB), once per set of fast paths: all
// that this CPU has, the 128-bit ones only, and none (the portable code).
// The block counts cross every group boundary of the vector code (4, 8
// and 16 blocks, and the one or two blocks left to the table rounds).
#include <mbedtls/fastpath.h>
#include <mbedtls/gcm.h>
#include <mbedtls/sm4.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "test_util.h"

namespace {

using sm_test::Bytes;

// One run of the suite: off is a mask of fast paths to switch off, so 0 leaves on whatever the CPU
// offers. The name ends up in the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique in the table.
struct PathSet {
  const char* name;
  unsigned off;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PathSet. Without it a failure would show the parameter as raw bytes.
void PrintTo(const PathSet& set, std::ostream* os) { *os << set.name; }

const PathSet kPathSets[] = {
    {"AllOfThisCpu", 0},
    {"Narrow", MBEDTLS_FASTPATH_SM4_VAES | MBEDTLS_FASTPATH_GHASH_VCLMUL},
    {"Portable", MBEDTLS_FASTPATH_ALL},
};

// The powers of two from 4 to 128 stand between their two neighbours, so a run ends just before,
// on and just after a group. The tests also read the numbers themselves: an even count widens the
// carry in the CTR test, and a multiple of 3 lengthens the IV in the GCM test.
const size_t kBlockCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};

class FastPaths : public testing::TestWithParam<PathSet> {
 protected:
  // The mask is set without a context, so it outlasts the test that sets it. The call hands back
  // the previous mask, which TearDown restores; GoogleTest runs TearDown even when an ASSERT has
  // ended the body early.
  void SetUp() override { saved_ = mbedtls_fastpath_set_off(GetParam().off); }
  void TearDown() override { mbedtls_fastpath_set_off(saved_); }

 private:
  unsigned saved_ = 0;
};

using Sm4Context = sm_test::Scoped<mbedtls_sm4_context, mbedtls_sm4_init, mbedtls_sm4_free>;

struct Keys {
  // Failures are recorded with EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit Keys(const Bytes& key) {
    EXPECT_EQ(mbedtls_sm4_setkey_enc(&enc, key.data(), 128), 0);
    EXPECT_EQ(mbedtls_sm4_setkey_dec(&dec, key.data(), 128), 0);
  }
  Sm4Context held_enc, held_dec;
  // These references must be declared after the holders they point into, since members are
  // initialised in order of declaration.
  mbedtls_sm4_context &enc = held_enc.v, &dec = held_dec.v;
};

TEST_P(FastPaths, EcbAndCbcMatchOpenSslInPlaceAndNot) {
  std::mt19937 rng(0x5EED);
  for (size_t blocks : kBlockCounts) {
    SCOPED_TRACE(blocks);
    const Bytes key = sm_test::random_bytes(rng, 16);
    const Bytes iv = sm_test::random_bytes(rng, 16);
    const Bytes plain = sm_test::random_bytes(rng, 16 * blocks);
    Keys keys(key);

    const Bytes ecb = sm_test::openssl_crypt(EVP_sm4_ecb(), key, {}, plain, true);
    Bytes out(plain.size());
    mbedtls_sm4_crypt_ecb_blocks(&keys.enc, blocks, plain.data(), out.data());
    EXPECT_EQ(out, ecb);
    // Source and destination are the same buffer here, so a group has to be loaded in full before
    // its results are stored.
    mbedtls_sm4_crypt_ecb_blocks(&keys.dec, blocks, out.data(), out.data());
    EXPECT_EQ(out, plain);

    const Bytes cbc = sm_test::openssl_crypt(EVP_sm4_cbc(), key, iv, plain, true);
    // The CBC call overwrites the IV it is given with the chaining value for the next call, so
    // each run starts from a fresh copy of iv.
    Bytes chain = iv;
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(&keys.enc, MBEDTLS_SM4_ENCRYPT, plain.size(), chain.data(), plain.data(),
                                    out.data()),
              0);
    EXPECT_EQ(out, cbc);
    chain = iv;
    Bytes back(plain.size());
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(&keys.dec, MBEDTLS_SM4_DECRYPT, cbc.size(), chain.data(), cbc.data(),
                                    back.data()),
              0);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
    // The previous decryption wrote to back, so out still holds the ciphertext. In place, each
    // ciphertext block is needed to unmask the block after it and must be kept before plaintext
    // overwrites it.
    chain = iv;
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(&keys.dec, MBEDTLS_SM4_DECRYPT, out.size(), chain.data(), out.data(),
                                    out.data()),
              0);
    EXPECT_EQ(out, plain);
  }
}

// Counters whose last word (and, for an even block count, the whole lower
// half) is about to wrap: the vector code adds to the last word only.
TEST_P(FastPaths, CtrMatchesOpenSslAcrossCarriesAndSplits) {
  std::mt19937 rng(0xC7C7);
  for (size_t blocks : kBlockCounts) {
    // Seven extra bytes leave the last key-stream block partly used.
    for (size_t extra : {size_t{0}, size_t{7}}) {
      const Bytes key = sm_test::random_bytes(rng, 16);
      Bytes counter = sm_test::random_bytes(rng, 16);
      const unsigned near_wrap = static_cast<unsigned>(rng() % 20);
      std::fill(counter.begin() + (blocks % 2 == 0 ? 8 : 12), counter.end(), 0xff);
      // The last byte lies between 0xec and 0xff. With near_wrap = 3 it is 0xfc: four blocks use
      // up 0xfc to 0xff and the next increment carries, out of the last word for an odd block
      // count and out of the lower eight bytes for an even one.
      counter[15] = static_cast<unsigned char>(0xff - near_wrap);
      const Bytes input = sm_test::random_bytes(rng, 16 * blocks + extra);
      SCOPED_TRACE(testing::Message() << input.size() << " bytes from " << sm_test::to_hex(counter));
      const Bytes expected = sm_test::openssl_crypt(EVP_sm4_ctr(), key, counter, input, true);

      Keys keys(key);
      for (const bool whole : {true, false}) {
        // The counter, the current key-stream block and the offset into it together are the state
        // of a CTR stream. They live outside the loop over the pieces because a piece may end in
        // the middle of a block.
        Bytes run_counter = counter, out(input.size());
        std::array<unsigned char, 16> stream{};
        size_t offset = 0, at = 0;
        const std::vector<size_t> pieces =
            whole ? std::vector<size_t>{input.size()} : sm_test::random_split(rng, input.size());
        for (size_t piece : pieces) {
          ASSERT_EQ(mbedtls_sm4_crypt_ctr(&keys.enc, piece, &offset, run_counter.data(), stream.data(),
                                          input.data() + at, out.data() + at),
                    0);
          at += piece;
        }
        EXPECT_EQ(out, expected) << (whole ? "one call" : "split");
        // The total is 16 * blocks + extra bytes, so the position in the last block is extra
        // however the input was cut.
        EXPECT_EQ(offset, extra);
      }
    }
  }
}

// GCM's counter stream: only the last word counts, modulo 2^32.
TEST_P(FastPaths, Ctr32BlocksWrapInTheLastWordOnly) {
  std::mt19937 rng(0x3232);
  for (size_t blocks : kBlockCounts) {
    SCOPED_TRACE(blocks);
    const Bytes key = sm_test::random_bytes(rng, 16);
    Bytes counter = sm_test::random_bytes(rng, 16);
    std::fill(counter.begin() + 12, counter.end(), 0xff);
    counter[15] = static_cast<unsigned char>(0xff - rng() % 20);
    const Bytes input = sm_test::random_bytes(rng, 16 * blocks);

    Bytes expected(input.size());
    Bytes c = counter;
    for (size_t i = 0; i < blocks; ++i) {
      const auto stream = sm_test::sm4_block(key, c.data());
      for (size_t k = 0; k < 16; ++k) expected[16 * i + k] = input[16 * i + k] ^ stream[k];
      // A model of the 32-bit increment: the carry moves from byte 15 towards byte 12 and stops at
      // the first byte that does not become zero. From ff ff ff ff the word goes to 00 00 00 00
      // and byte 11 stays as it was.
      for (int k = 15; k >= 12; --k) {
        if (++c[k] != 0) break;
      }
    }
    Keys keys(key);
    Bytes out = input, run_counter = counter;
    ASSERT_EQ(mbedtls_sm4_crypt_ctr32_blocks(&keys.enc, blocks, run_counter.data(), out.data(), out.data()), 0);
    EXPECT_EQ(out, expected);
    // The counter must come back advanced by the number of blocks, ready for the next one.
    EXPECT_EQ(run_counter, c);
  }
}

// The GCM module in both directions, whole and in updates of whole blocks
// with a tail, in place, with additional data of every group size.
TEST_P(FastPaths, GcmMatchesTheReference) {
  std::mt19937 rng(0x6C36);
  for (size_t blocks : kBlockCounts) {
    for (size_t extra : {size_t{0}, size_t{5}}) {
      const Bytes key = sm_test::random_bytes(rng, 16);
      // GCM builds its first counter block directly from a 12-byte IV but hashes an IV of another
      // length. Counts divisible by 3 take the second way, for example 15 bytes for 3 blocks.
      const Bytes iv = sm_test::random_bytes(rng, blocks % 3 == 0 ? 12 + blocks : 12);
      const Bytes aad = sm_test::random_bytes(rng, 16 * kBlockCounts[rng() % std::size(kBlockCounts)] + extra);
      const Bytes plain = sm_test::random_bytes(rng, 16 * blocks + extra);
      SCOPED_TRACE(testing::Message() << "aad " << aad.size() << " text " << plain.size());
      const sm_test::Sealed expected = sm_test::reference_gcm(key, iv, aad, plain, 16);

      sm_test::Scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free> gcm;
      ASSERT_EQ(mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_SM4, key.data(), 128), 0);
      Bytes out(plain.size());
      std::array<unsigned char, 16> tag{};
      ASSERT_EQ(mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(),
                                          aad.data(), aad.size(), plain.data(), out.data(), 16, tag.data()),
                0);
      EXPECT_EQ(out, expected.ciphertext);
      EXPECT_EQ(Bytes(tag.begin(), tag.end()), expected.tag);

      // Decryption in place, in updates of random whole blocks and the tail.
      Bytes text = expected.ciphertext;
      // The context is used again with the key it already has; starts must reset the state left by
      // the encryption.
      ASSERT_EQ(mbedtls_gcm_starts(gcm.get(), MBEDTLS_GCM_DECRYPT, iv.data(), iv.size(), aad.data(), aad.size()),
                0);
      size_t at = 0;
      while (at < text.size()) {
        size_t piece = 16 * std::uniform_int_distribution<size_t>(0, 20)(rng);
        // A zero or too long draw becomes all that is left. This ends the loop and keeps a partial
        // block for the last update: of 85 bytes, a draw of 80 leaves 5, and the next draw is
        // either 0 or too long, so the piece is 5.
        if (piece == 0 || at + piece > text.size()) piece = text.size() - at;
        ASSERT_EQ(mbedtls_gcm_update(gcm.get(), piece, text.data() + at, text.data() + at), 0);
        at += piece;
      }
      // finish only writes the tag it computed and is given none to compare with, so the check
      // against the expected tag is made below.
      ASSERT_EQ(mbedtls_gcm_finish(gcm.get(), tag.data(), 16), 0);
      EXPECT_EQ(text, plain);
      EXPECT_EQ(Bytes(tag.begin(), tag.end()), expected.tag);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sm4, FastPaths, testing::ValuesIn(kPathSets),
                         [](const testing::TestParamInfo<PathSet>& set) { return std::string(set.param.name); });

}  // namespace
