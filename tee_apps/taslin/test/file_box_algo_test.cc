// The box data cipher against OpenSSL's SM4-CBC, and its refusals.
#include "taslin/file_box_algo.h"

#include <mbedtls/cipher.h>

#include <gtest/gtest.h>

#include "openssl_sm.h"

namespace taslin {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv(16, 0xa5);

Bytes counting(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 3);
  return data;
}

TEST(TaslinBoxCipher, Info) {
  auto info = get_box_cipher_info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->key_len, 16u);
  EXPECT_EQ(info->iv_len, 16u);
  EXPECT_EQ(info->block_size, 16u);
}

TEST(TaslinBoxCipher, MatchesOpenSslAndRoundTrips) {
  const struct {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {600, 608}};
  for (const auto& c : cases) {
    const Bytes plain = counting(c.plain);
    auto cipher = encrypt_box_data(kKey, kIv, plain);
    ASSERT_TRUE(cipher.ok()) << c.plain;
    EXPECT_EQ(cipher->size(), c.cipher) << c.plain;
    EXPECT_EQ(*cipher, ta_test::openssl_sm4_cbc(true, kKey, kIv, plain)) << c.plain;
    EXPECT_EQ(*encrypt_box_data(kKey, kIv, plain), *cipher) << c.plain;
    auto back = decrypt_box_data(kKey, kIv, *cipher);
    ASSERT_TRUE(back.ok()) << c.plain;
    EXPECT_EQ(*back, plain) << c.plain;
  }
}

TEST(TaslinBoxCipher, Refusals) {
  // Decrypts to a last byte of 0: no valid PKCS#7 padding.
  const Bytes bad_padding = *ta_test::openssl_sm4_cbc(true, kKey, kIv, Bytes(32, 0), false);
  const struct {
    const char* name;
    bool encrypt;
    Bytes key, iv, data;
    int error;
  } cases[] = {
      {"15-byte key", true, Bytes(15, 1), kIv, counting(5), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"32-byte key", false, Bytes(32, 1), kIv, counting(16), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"15-byte IV", true, kKey, Bytes(15, 1), counting(5), MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA},
      {"17-byte IV", true, kKey, Bytes(17, 1), counting(5), MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE},
      {"empty ciphertext", false, kKey, kIv, {}, MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"15 bytes", false, kKey, kIv, counting(15), MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"bad padding", false, kKey, kIv, bad_padding, MBEDTLS_ERR_CIPHER_INVALID_PADDING},
  };
  for (const auto& c : cases) {
    auto result = c.encrypt ? encrypt_box_data(c.key, c.iv, c.data) : decrypt_box_data(c.key, c.iv, c.data);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace taslin
