// The box data cipher against OpenSSL's SM4-CBC, and its refusals.
#include "taslin/file_box_algo.h"

#include <mbedtls/cipher.h>

#include <gtest/gtest.h>

#include "openssl_sm.h"
#include "sm4_cbc_checks.h"

namespace taslin {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv(16, 0xa5);

// Since 13 is odd, the values repeat only after 256 bytes, so neighbouring blocks differ and a
// swapped or repeated block would show.
Bytes counting(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 3);
  return data;
}

constexpr ta_test::CbcPair kCbc{encrypt_box_data, decrypt_box_data};

// The key length is the module's own constant, while the other two come from mbedtls; the stored
// record's 64 bytes depend on all but the block size.
TEST(TaslinBoxCipher, Info) {
  auto info = get_box_cipher_info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->key_len, 16u);
  EXPECT_EQ(info->iv_len, 16u);
  EXPECT_EQ(info->block_size, 16u);
}

TEST(TaslinBoxCipher, MatchesOpenSslAndRoundTrips) {
  // Pairs of plaintext and ciphertext length. Padding always adds at least one byte, so 15 stays
  // within 16, 16 grows to 32, and 600 fills up to 38 blocks, 608.
  const ta_test::CbcLengths cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {600, 608}};
  ta_test::expect_matches_openssl_and_round_trips(kCbc, kKey, kIv, cases, counting);
}

TEST(TaslinBoxCipher, Refusals) {
  // Decrypts to a last byte of 0: no valid PKCS#7 padding.
  const Bytes bad_padding = *ta_test::openssl_sm4_cbc(true, kKey, kIv, Bytes(32, 0), false);
  // Key lengths fail at setup. A short IV and a long one give different codes, and empty
  // ciphertext fails because even empty plaintext encrypts to one block.
  const ta_test::CbcRefusal cases[] = {
      {"15-byte key", true, Bytes(15, 1), kIv, counting(5), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"32-byte key", false, Bytes(32, 1), kIv, counting(16), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"15-byte IV", true, kKey, Bytes(15, 1), counting(5), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"17-byte IV", true, kKey, Bytes(17, 1), counting(5), MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE},
      {"empty ciphertext", false, kKey, kIv, {}, MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"15 bytes", false, kKey, kIv, counting(15), MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"bad padding", false, kKey, kIv, bad_padding, MBEDTLS_ERR_CIPHER_INVALID_PADDING},
  };
  ta_test::expect_refusals(kCbc, cases);
}

}  // namespace
}  // namespace taslin
