// The data cipher against OpenSSL's SM4-CBC, and its refusals.
#include "ormel/crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>

#include <gtest/gtest.h>

#include "openssl_sm.h"
#include "sm4_cbc_checks.h"

namespace ormel {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Each byte depends on its position: 1, 8, 15, 22, 29 for n = 5. Since 7 is odd, no value recurs
// within 256 bytes, so swapped or repeated blocks would show.
Bytes counting(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

constexpr ta_test::CbcPair kCbc{encrypt_data, decrypt_data};

TEST(OrmelCrypto, MatchesOpenSslAndRoundTrips) {
  // Each pair is a plaintext length and its ciphertext length. The padding adds at least one byte,
  // so 16 grows to 32 while 15 still fits in 16.
  const ta_test::CbcLengths cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  ta_test::expect_matches_openssl_and_round_trips(kCbc, kKey, kIv, cases, counting);
}

TEST(OrmelCrypto, Refusals) {
  // Decrypts to a last byte of 0: no valid PKCS#7 padding.
  const Bytes bad_padding = *ta_test::openssl_sm4_cbc(true, kKey, kIv, Bytes(16, 0), false);
  // The flag picks encryption or decryption. Each row has one wrong input: the 16-byte ciphertext
  // under a 15-byte key, for example, is a whole block, so only the key can be refused. A wrong IV
  // length gives the key-length code as well.
  const ta_test::CbcRefusal cases[] = {
      {"15-byte key", true, Bytes(15, 1), kIv, counting(5), MBEDTLS_ERR_AES_INVALID_KEY_LENGTH},
      {"17-byte IV", true, kKey, Bytes(17, 1), counting(5), MBEDTLS_ERR_AES_INVALID_KEY_LENGTH},
      {"15-byte key, decrypt", false, Bytes(15, 1), kIv, counting(16), MBEDTLS_ERR_AES_INVALID_KEY_LENGTH},
      {"empty ciphertext", false, kKey, kIv, {}, MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"15 bytes", false, kKey, kIv, counting(15), MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"17 bytes", false, kKey, kIv, counting(17), MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED},
      {"bad padding", false, kKey, kIv, bad_padding, MBEDTLS_ERR_CIPHER_INVALID_PADDING},
  };
  ta_test::expect_refusals(kCbc, cases);
}

}  // namespace
}  // namespace ormel
