// SM4: the published examples, the modes of the module, the cipher-layer
// registration, and a differential comparison with OpenSSL's SM4.
#include <mbedtls/cipher.h>
#include <mbedtls/cipher_internal.h>
#include <mbedtls/sm4.h>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::from_hex;
using sm_test::to_hex;

// The published example uses the same 16 bytes as key and as plaintext, so the tests below pass
// this constant for both.
const Bytes kStandardKey = from_hex("0123456789abcdeffedcba9876543210");

using Sm4Context = sm_test::Scoped<mbedtls_sm4_context, mbedtls_sm4_init, mbedtls_sm4_free>;

TEST(Sm4, PublishedExampleAndRoundKeys) {
  Sm4Context enc, dec;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), kStandardKey.data(), 128), 0);
  ASSERT_EQ(mbedtls_sm4_setkey_dec(dec.get(), kStandardKey.data(), 128), 0);
  EXPECT_EQ(enc.get()->rk[0], 0xf12186f9u);
  EXPECT_EQ(enc.get()->rk[31], 0x9124a012u);
  // SM4 decrypts with the same rounds as it encrypts, taking the round keys in reverse: dec.rk[0]
  // must equal enc.rk[31], and so on.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(dec.get()->rk[i], enc.get()->rk[31 - i]) << i;

  std::array<unsigned char, 16> block{};
  // The mode argument is ENCRYPT and the schedule is the encrypting one; the call after this
  // changes only the schedule.
  ASSERT_EQ(mbedtls_sm4_crypt_ecb(enc.get(), MBEDTLS_SM4_ENCRYPT, kStandardKey.data(), block.data()), 0);
  EXPECT_EQ(to_hex(block.data(), 16), "681edf34d206965e86b3e94f536e4246");
  // The mode is not consulted: the decryption schedule decrypts.
  ASSERT_EQ(mbedtls_sm4_crypt_ecb(dec.get(), MBEDTLS_SM4_ENCRYPT, block.data(), block.data()), 0);
  EXPECT_EQ(Bytes(block.begin(), block.end()), kStandardKey);
}

TEST(Sm4, MillionFoldEncryption) {
  Sm4Context enc;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), kStandardKey.data(), 128), 0);
  std::array<unsigned char, 16> block{};
  std::memcpy(block.data(), kStandardKey.data(), 16);
  // Each result is the next input, in place, so a single wrong block anywhere in the chain changes
  // the final value.
  for (int i = 0; i < 1000000; ++i) mbedtls_sm4_crypt_ecb(enc.get(), MBEDTLS_SM4_ENCRYPT, block.data(), block.data());
  EXPECT_EQ(to_hex(block.data(), 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, RefusesOtherKeyLengthsAndKeepsTheContext) {
  Sm4Context ctx;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), kStandardKey.data(), 128), 0);
  // A copy of the whole structure, so that the comparison after each refused call also notices a
  // partly overwritten key schedule.
  const mbedtls_sm4_context before = *ctx.get();
  // The buffer holds 32 bytes so that even the 256-bit request names a key that is really there.
  const Bytes long_key(32, 0x42);
  // 127 and 129 lie right beside the one accepted length, and 192 and 256 are lengths that AES
  // would take.
  for (unsigned bits : {0u, 64u, 127u, 129u, 192u, 256u}) {
    EXPECT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), long_key.data(), bits), MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH);
    EXPECT_EQ(mbedtls_sm4_setkey_dec(ctx.get(), long_key.data(), bits), MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH);
    EXPECT_EQ(0, std::memcmp(&before, ctx.get(), sizeof before)) << bits;
  }
  // Callers may compare or store the number itself, so its value is pinned along with the name.
  EXPECT_EQ(MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH, -0x006D);
}

TEST(Sm4, FreeWipesTheRoundKeys) {
  // A bare context instead of Sm4Context: the memory has to be looked at after free, and the
  // holder would call free a second time on scope exit. The structure is on the stack, so it can
  // still be read once freed.
  mbedtls_sm4_context ctx;
  mbedtls_sm4_init(&ctx);
  ASSERT_EQ(mbedtls_sm4_setkey_enc(&ctx, kStandardKey.data(), 128), 0);
  mbedtls_sm4_free(&ctx);
  const mbedtls_sm4_context zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof ctx));
  // A null pointer must be accepted and do nothing.
  mbedtls_sm4_free(nullptr);
}

TEST(Sm4Cbc, LengthRulesAndIvCarryOver) {
  Sm4Context enc;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), kStandardKey.data(), 128), 0);
  const Bytes iv0 = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes iv = iv0;
  // The 0xee filling is a marker: if a refused call wrote to out, the comparison below would show
  // it.
  Bytes in(48, 0x5a), out(48, 0xee);

  // Zero is a multiple of the block size, so an empty call succeeds and must leave the IV alone.
  EXPECT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), MBEDTLS_SM4_ENCRYPT, 0, iv.data(), in.data(), out.data()), 0);
  EXPECT_EQ(iv, iv0);
  // 17 and 31 contain a complete block, yet nothing may be processed: the length is to be checked
  // before the first block is written or the IV moves on.
  for (size_t bad : {1u, 15u, 17u, 31u}) {
    EXPECT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), MBEDTLS_SM4_ENCRYPT, bad, iv.data(), in.data(), out.data()),
              MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH);
  }
  EXPECT_EQ(iv, iv0);
  EXPECT_EQ(out, Bytes(48, 0xee));
  EXPECT_EQ(MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH, -0x005F);

  // One call of 32 bytes must equal two calls of 16 that share an IV buffer. The second call
  // continues from the IV the first one left, and both ways end with the last ciphertext block in
  // the IV.
  Bytes whole(32), pieces(32);
  Bytes iv_whole = iv0, iv_pieces = iv0;
  ASSERT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), 1, 32, iv_whole.data(), in.data(), whole.data()), 0);
  ASSERT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), 1, 16, iv_pieces.data(), in.data(), pieces.data()), 0);
  ASSERT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), 1, 16, iv_pieces.data(), in.data() + 16, pieces.data() + 16), 0);
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(iv_whole, iv_pieces);
  EXPECT_EQ(iv_whole, Bytes(whole.begin() + 16, whole.end()));
}

// Every block count from 1 to 7 (odd and even), in place and into another
// buffer, both directions, against OpenSSL.
TEST(Sm4Cbc, MatchesOpenSslInPlaceAndNot) {
  std::mt19937 rng(0xCBC);
  for (size_t blocks = 1; blocks <= 7; ++blocks) {
    SCOPED_TRACE(blocks);
    const Bytes key = sm_test::random_bytes(rng, 16);
    const Bytes iv = sm_test::random_bytes(rng, 16);
    const Bytes plain = sm_test::random_bytes(rng, 16 * blocks);
    const Bytes expected = sm_test::openssl_crypt(EVP_sm4_cbc(), key, iv, plain, true);

    Sm4Context enc, dec;
    ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), key.data(), 128), 0);
    ASSERT_EQ(mbedtls_sm4_setkey_dec(dec.get(), key.data(), 128), 0);
    Bytes out(plain.size()), v = iv;
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), MBEDTLS_SM4_ENCRYPT, plain.size(), v.data(), plain.data(),
                                    out.data()),
              0);
    EXPECT_EQ(out, expected);
    Bytes in_place = plain;
    // v now holds the last ciphertext block, so it is reset before each further run.
    v = iv;
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(enc.get(), 1, plain.size(), v.data(), in_place.data(), in_place.data()), 0);
    EXPECT_EQ(in_place, expected);

    v = iv;
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(dec.get(), MBEDTLS_SM4_DECRYPT, plain.size(), v.data(), expected.data(),
                                    out.data()),
              0);
    EXPECT_EQ(out, plain);
    // After decryption the IV is the last block of the input, not of the output, so that a
    // following call can go on with the chain.
    EXPECT_EQ(v, Bytes(expected.end() - 16, expected.end()));
    v = iv;
    // in_place still holds the ciphertext from the encryption above. Decrypting over it destroys
    // the blocks that the chaining needs unless they are saved first.
    ASSERT_EQ(mbedtls_sm4_crypt_cbc(dec.get(), 0, plain.size(), v.data(), in_place.data(), in_place.data()), 0);
    EXPECT_EQ(in_place, plain);
  }
}

// What a CTR stream leaves behind: the output, the counter for the next fresh block, and the
// position in the key-stream block in use, where 0 means that no old key stream is left.
struct CtrRun {
  Bytes out;
  Bytes counter;
  size_t offset;
};

// Encrypts the input in consecutive pieces with one context. The pieces must not add up to more
// than the input, as the position is not checked; if they add up to less, the rest of the output
// stays zero.
CtrRun sm4_ctr(const Bytes& key, const Bytes& counter0, const Bytes& input, const std::vector<size_t>& pieces) {
  Sm4Context ctx;
  EXPECT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), key.data(), 128), 0);
  CtrRun run{Bytes(input.size()), counter0, 0};
  // Must outlive each call: when a piece stops inside a block, the next piece takes the remaining
  // key stream from here.
  std::array<unsigned char, 16> stream{};
  size_t at = 0;
  for (size_t piece : pieces) {
    EXPECT_EQ(mbedtls_sm4_crypt_ctr(ctx.get(), piece, &run.offset, run.counter.data(), stream.data(),
                                    input.data() + at, run.out.data() + at),
              0);
    at += piece;
  }
  return run;
}

TEST(Sm4Ctr, SplitCallsCarryTheStream) {
  const Bytes counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes input(32, 0x33);
  const CtrRun whole = sm4_ctr(kStandardKey, counter, input, {32});
  // The offset goes from 1 to 6, and the last 26 bytes bring the total to 32, two full blocks, so
  // it returns to 0.
  const CtrRun split = sm4_ctr(kStandardKey, counter, input, {1, 5, 26});
  EXPECT_EQ(whole.out, split.out);
  EXPECT_EQ(whole.counter, split.counter);
  EXPECT_EQ(split.offset, 0u);
  // An empty piece in the middle must not move the offset: it is 7, still 7, then 16, which wraps
  // to 0.
  EXPECT_EQ(sm4_ctr(kStandardKey, counter, input, {7, 0, 9}).offset, 0u);
  EXPECT_EQ(sm4_ctr(kStandardKey, counter, input, {5}).offset, 5u);
}

TEST(Sm4Ctr, CounterWrapsAround) {
  const Bytes all_ff(16, 0xff);
  // Zero input makes the output the key stream itself, so it can be compared with plain block
  // encryptions.
  const Bytes input(48, 0);
  const CtrRun run = sm4_ctr(kStandardKey, all_ff, input, {48});
  // The three blocks use the counter values ff..ff, 0 and 1, so 2 is left for the next block. The
  // carry runs through all 16 bytes and is dropped at the top.
  EXPECT_EQ(run.counter, from_hex("00000000000000000000000000000002"));
  // The second key-stream block is the encryption of the all-zero block.
  Sm4Context ctx;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), kStandardKey.data(), 128), 0);
  std::array<unsigned char, 16> zero_block{}, expected{};
  mbedtls_sm4_crypt_ecb(ctx.get(), 1, zero_block.data(), expected.data());
  EXPECT_EQ(Bytes(run.out.begin() + 16, run.out.begin() + 32), Bytes(expected.begin(), expected.end()));
}

TEST(Sm4Ctr, RefusesAnOffsetBeyondTheBlock) {
  Sm4Context ctx;
  ASSERT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), kStandardKey.data(), 128), 0);
  Bytes counter(16, 0), stream(16, 0), in(4, 1), out(4, 9);
  // The offset points into a 16-byte key-stream block, so 15 is the largest valid value. 16 must
  // be refused before output is written or the offset is changed.
  size_t offset = 16;
  EXPECT_EQ(mbedtls_sm4_crypt_ctr(ctx.get(), 4, &offset, counter.data(), stream.data(), in.data(), out.data()),
            MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH);
  EXPECT_EQ(out, Bytes(4, 9));
  EXPECT_EQ(offset, 16u);
}

TEST(Sm4Ctr, MatchesOpenSslOnRandomLengthsAndSplits) {
  std::mt19937 rng(0xC7);
  for (int i = 0; i < 40; ++i) {
    const Bytes key = sm_test::random_bytes(rng, 16);
    Bytes counter = sm_test::random_bytes(rng, 16);
    // With the lower eight bytes at 0xff, the first increment already carries into the upper half
    // of the counter.
    if (i % 4 == 0) std::fill(counter.begin() + 8, counter.end(), 0xff);  // carries across bytes
    const Bytes input = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 600)(rng));
    SCOPED_TRACE(input.size());
    const Bytes expected = sm_test::openssl_crypt(EVP_sm4_ctr(), key, counter, input, true);
    // sm4_ctr works on its own copy of the counter, so the value given to OpenSSL above and the
    // one used here are the same.
    EXPECT_EQ(sm4_ctr(key, counter, input, sm_test::random_split(rng, input.size())).out, expected);
  }
}

TEST(Sm4Ecb, MatchesOpenSslOnRandomKeys) {
  std::mt19937 rng(0xEC);
  for (int i = 0; i < 64; ++i) {
    const Bytes key = sm_test::random_bytes(rng, 16);
    const Bytes block = sm_test::random_bytes(rng, 16);
    const auto expected = sm_test::sm4_block(key, block.data());
    Sm4Context enc, dec;
    ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), key.data(), 128), 0);
    ASSERT_EQ(mbedtls_sm4_setkey_dec(dec.get(), key.data(), 128), 0);
    std::array<unsigned char, 16> out{}, back{};
    mbedtls_sm4_crypt_ecb(enc.get(), 1, block.data(), out.data());
    EXPECT_EQ(out, expected);
    // Mode 0 goes with the decryption schedule here, but it is the schedule that decides the
    // direction.
    mbedtls_sm4_crypt_ecb(dec.get(), 0, out.data(), back.data());
    EXPECT_EQ(Bytes(back.begin(), back.end()), block);
  }
}

// ---- the cipher layer ----

struct Row {
  mbedtls_cipher_type_t type;
  const char* name;
  mbedtls_cipher_mode_t mode;
  unsigned iv_size;
  int flags;
};

// The 12 for GCM and CCM is only the default IV size; their flag lets a caller set another length.
// The other modes are fixed at 16, and ECB reports 16 too although it does not use an IV.
constexpr Row kRows[] = {
    {MBEDTLS_CIPHER_SM4_128_ECB, "SM4-128-ECB", MBEDTLS_MODE_ECB, 16, 0},
    {MBEDTLS_CIPHER_SM4_128_CBC, "SM4-128-CBC", MBEDTLS_MODE_CBC, 16, 0},
    {MBEDTLS_CIPHER_SM4_128_CTR, "SM4-128-CTR", MBEDTLS_MODE_CTR, 16, 0},
    {MBEDTLS_CIPHER_SM4_128_GCM, "SM4-128-GCM", MBEDTLS_MODE_GCM, 12, MBEDTLS_CIPHER_VARIABLE_IV_LEN},
    {MBEDTLS_CIPHER_SM4_128_CCM, "SM4-128-CCM", MBEDTLS_MODE_CCM, 12, MBEDTLS_CIPHER_VARIABLE_IV_LEN},
};

TEST(Sm4CipherLayer, RowsAndLookUps) {
  // The numbers are checked at compile time, because code that stores or passes them as integers
  // would break silently if an enumerator moved.
  static_assert(MBEDTLS_CIPHER_ID_SM4 == 10);
  static_assert(MBEDTLS_CIPHER_SM4_128_ECB == 80 && MBEDTLS_CIPHER_SM4_128_CCM == 84);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(row.type);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, row.name);
    EXPECT_EQ(info->mode, row.mode);
    EXPECT_EQ(info->key_bitlen, 128u);
    EXPECT_EQ(info->iv_size, row.iv_size);
    EXPECT_EQ(info->flags, row.flags);
    EXPECT_EQ(info->block_size, 16u);
    EXPECT_EQ(info->base->cipher, MBEDTLS_CIPHER_ID_SM4);
    // Pointers are compared, not contents: the look-ups by name and by values must reach the very
    // same entry as the look-up by type.
    EXPECT_EQ(mbedtls_cipher_info_from_string(row.name), info);
    EXPECT_EQ(mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, row.mode), info);
  }
  const mbedtls_cipher_info_t* cbc = mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, MBEDTLS_MODE_CBC);
  ASSERT_NE(cbc, nullptr);
  EXPECT_EQ(cbc->type, 81);
  // A key length or a mode without an SM4 entry gives null, not a near match.
  EXPECT_EQ(mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 256, MBEDTLS_MODE_CBC), nullptr);
  EXPECT_EQ(mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, MBEDTLS_MODE_CFB), nullptr);

  // The five rows stand together in type order, just before DES-ECB.
  const int* list = mbedtls_cipher_list();
  // The list ends with 0, so the search stops there if the type is absent, and the assertion after
  // it tells the two cases apart.
  size_t at = 0;
  while (list[at] != 0 && list[at] != MBEDTLS_CIPHER_SM4_128_ECB) ++at;
  ASSERT_NE(list[at], 0);
  // The index moves on with each type, so after the loop it stands one past the CCM entry, where
  // the next check expects DES-ECB.
  for (int type = 80; type <= 84; ++type) EXPECT_EQ(list[at++], type);
  EXPECT_EQ(list[at], MBEDTLS_CIPHER_DES_ECB);
}

// The base constructor runs init before the body calls setup, and the base destructor frees
// whatever setup attached to the context.
struct CipherContext : sm_test::Scoped<mbedtls_cipher_context_t, mbedtls_cipher_init, mbedtls_cipher_free> {
  explicit CipherContext(mbedtls_cipher_type_t type) {
    EXPECT_EQ(mbedtls_cipher_setup(&v, mbedtls_cipher_info_from_type(type)), 0);
  }
};

TEST(Sm4CipherLayer, KeyAndIvRules) {
  CipherContext ecb(MBEDTLS_CIPHER_SM4_128_ECB);
  // 32 bytes, so that the refused 256-bit request is backed by a buffer of that size.
  const Bytes key(32, 7);
  EXPECT_EQ(mbedtls_cipher_setkey(ecb.get(), key.data(), 256, MBEDTLS_ENCRYPT), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_cipher_setkey(ecb.get(), key.data(), 128, MBEDTLS_ENCRYPT), 0);
  EXPECT_EQ(mbedtls_cipher_get_iv_size(ecb.get()), 16);
  const Bytes iv(16, 1);
  // Without the variable-length flag an IV shorter than the entry's 16 bytes is refused, even for
  // ECB.
  EXPECT_EQ(mbedtls_cipher_set_iv(ecb.get(), iv.data(), 15), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_cipher_set_iv(ecb.get(), iv.data(), 16), 0);

  CipherContext gcm(MBEDTLS_CIPHER_SM4_128_GCM);
  // No IV has been set on this context, so the size reported is the default of the table entry.
  EXPECT_EQ(mbedtls_cipher_get_iv_size(gcm.get()), 12);
}

TEST(Sm4CipherLayer, EcbThroughTheLayerBothWays) {
  const Bytes expected = from_hex("681edf34d206965e86b3e94f536e4246");
  for (mbedtls_operation_t op : {MBEDTLS_ENCRYPT, MBEDTLS_DECRYPT}) {
    CipherContext ctx(MBEDTLS_CIPHER_SM4_128_ECB);
    ASSERT_EQ(mbedtls_cipher_setkey(ctx.get(), kStandardKey.data(), 128, op), 0);
    // The same pair of blocks serves both directions, with input and expected output exchanged.
    const Bytes& in = op == MBEDTLS_ENCRYPT ? kStandardKey : expected;
    Bytes out(16);
    size_t size = 0;
    // ECB gives out its block at once, so the result is complete without a call to finish.
    ASSERT_EQ(mbedtls_cipher_update(ctx.get(), in.data(), 16, out.data(), &size), 0);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(out, op == MBEDTLS_ENCRYPT ? expected : kStandardKey);
  }
}

// Streams the input through a cipher context in the given pieces.
Bytes layer_crypt(mbedtls_cipher_type_t type, const Bytes& key, const Bytes& iv, const Bytes& input,
                  mbedtls_operation_t op, const std::vector<size_t>& pieces, int* status = nullptr) {
  CipherContext ctx(type);
  EXPECT_EQ(mbedtls_cipher_setkey(ctx.get(), key.data(), 128, op), 0);
  // Only CBC takes a padding mode; the layer refuses it for the other modes, so the call is
  // limited to this type.
  if (type == MBEDTLS_CIPHER_SM4_128_CBC) {
    EXPECT_EQ(mbedtls_cipher_set_padding_mode(ctx.get(), MBEDTLS_PADDING_PKCS7), 0);
  }
  EXPECT_EQ(mbedtls_cipher_set_iv(ctx.get(), iv.data(), iv.size()), 0);
  // Clears data held back from earlier input, so the stream starts at a block boundary.
  EXPECT_EQ(mbedtls_cipher_reset(ctx.get()), 0);
  // Padding can add up to one block, so the buffer has 16 bytes to spare; it is cut to the true
  // size at the end.
  Bytes out(input.size() + 16);
  size_t written = 0, at = 0, n = 0;
  for (size_t piece : pieces) {
    // The layer may hold back a partial block, and for padded decryption the last full one, so n
    // can differ from piece. Input and output therefore need separate positions.
    EXPECT_EQ(mbedtls_cipher_update(ctx.get(), input.data() + at, piece, out.data() + written, &n), 0);
    at += piece;
    written += n;
  }
  const int ret = mbedtls_cipher_finish(ctx.get(), out.data() + written, &n);
  // A caller that expects finish to fail passes status and judges the code itself; for the others
  // a nonzero result is a test failure.
  if (status != nullptr) {
    *status = ret;
  } else {
    EXPECT_EQ(ret, 0);
  }
  out.resize(written + n);
  return out;
}

TEST(Sm4CipherLayer, CbcWithPkcs7MatchesOpenSsl) {
  std::mt19937 rng(0x7C5);
  const Bytes key = sm_test::random_bytes(rng, 16), iv = sm_test::random_bytes(rng, 16);
  // PKCS#7 always adds at least one byte, so a full block of input gains a whole block of padding:
  // 16 bytes become 32.
  EXPECT_EQ(layer_crypt(MBEDTLS_CIPHER_SM4_128_CBC, key, iv, Bytes(16, 0), MBEDTLS_ENCRYPT, {16}).size(), 32u);

  // Lengths on both sides of one and two blocks come first. For 0 the split is empty, so update is
  // not called and finish alone must produce the padding block.
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33};
  for (int i = 0; i < 24; ++i) lengths.push_back(std::uniform_int_distribution<size_t>(0, 500)(rng));
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes plain = sm_test::random_bytes(rng, length);
    // The last argument turns on OpenSSL's padding, to match the PKCS#7 mode set in layer_crypt.
    const Bytes expected = sm_test::openssl_crypt(EVP_sm4_cbc(), key, iv, plain, true, true);
    const Bytes sealed = layer_crypt(MBEDTLS_CIPHER_SM4_128_CBC, key, iv, plain, MBEDTLS_ENCRYPT,
                                     sm_test::random_split(rng, length));
    EXPECT_EQ(sealed, expected);
    EXPECT_EQ(layer_crypt(MBEDTLS_CIPHER_SM4_128_CBC, key, iv, expected, MBEDTLS_DECRYPT,
                          sm_test::random_split(rng, expected.size())),
              plain);
  }
}

TEST(Sm4CipherLayer, CbcRejectsBadPadding) {
  std::mt19937 rng(0xBAD);
  const Bytes key = sm_test::random_bytes(rng, 16), iv = sm_test::random_bytes(rng, 16);
  // A last block that decrypts to a final byte of 0x00 is not PKCS#7.
  Bytes plain = sm_test::random_bytes(rng, 32);
  // PKCS#7 padding ends with its own length, 1 to 16, so a final 0 cannot be valid.
  plain[31] = 0;
  // Padding is off here: 32 bytes are already two blocks, and an added padding block would hide
  // the zero byte behind a valid ending.
  const Bytes sealed = sm_test::openssl_crypt(EVP_sm4_cbc(), key, iv, plain, true, false);
  int status = 0;
  // The key and IV are the right ones, so the updates succeed and the error can come only from the
  // padding check in finish.
  layer_crypt(MBEDTLS_CIPHER_SM4_128_CBC, key, iv, sealed, MBEDTLS_DECRYPT, {sealed.size()}, &status);
  EXPECT_EQ(status, MBEDTLS_ERR_CIPHER_INVALID_PADDING);
}

TEST(Sm4CipherLayer, CtrMatchesOpenSslBothWays) {
  std::mt19937 rng(0xC7C7);
  for (int i = 0; i < 16; ++i) {
    const Bytes key = sm_test::random_bytes(rng, 16), iv = sm_test::random_bytes(rng, 16);
    // CTR needs no full blocks, so random lengths, including 0, pass without padding and the
    // ciphertext is as long as the plaintext. That is why both directions below can split by
    // plain.size().
    const Bytes plain = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 500)(rng));
    const Bytes expected = sm_test::openssl_crypt(EVP_sm4_ctr(), key, iv, plain, true);
    EXPECT_EQ(layer_crypt(MBEDTLS_CIPHER_SM4_128_CTR, key, iv, plain, MBEDTLS_ENCRYPT,
                          sm_test::random_split(rng, plain.size())),
              expected);
    // Decryption uses the encryption schedule in counter mode.
    EXPECT_EQ(layer_crypt(MBEDTLS_CIPHER_SM4_128_CTR, key, iv, expected, MBEDTLS_DECRYPT,
                          sm_test::random_split(rng, plain.size())),
              plain);
  }
}

}  // namespace
