// The library builds from the pinned source with our configuration.
#include <mbedtls/version.h>
#include <mbedtls/config.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/sm2.h>
#include <mbedtls/sm4.h>
#include <mbedtls/threading.h>

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Fixes the library version and the threading options at compile time, then checks at run time
// that SHA-256 is reachable through the md layer and that the SM error codes translate to their
// texts. The version number holds one byte for each part: 0x02, 0x1C = 28 and 0x03 make 2.28.3.
static_assert(MBEDTLS_VERSION_NUMBER == 0x021C0300, "mbedtls 2.28.3");

#if !defined(MBEDTLS_THREADING_C) || !defined(MBEDTLS_THREADING_PTHREAD)
#error "the configuration header must turn on pthread threading"
#endif

TEST(Library, Sha256ThroughTheMdLayer) {
  constexpr std::string_view input = "abc";
  std::array<unsigned char, 32> digest{};
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(mbedtls_md(info, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       digest.data()),
            0);
  // Only the two ends of the known SHA-256 digest of "abc" are compared.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

// Every SM error code has a text of its own, not an unknown code or the
// text of another module joined to it.
TEST(Library, SmErrorCodesHaveTexts) {
  struct Case {
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {MBEDTLS_ERR_SM2_BAD_INPUT_DATA, "SM2 - Bad input parameters to function"},
      {MBEDTLS_ERR_SM2_ALLOC_FAILED, "SM2 - Memory allocation failed"},
      {MBEDTLS_ERR_SM2_KDF_ZERO, "SM2 - The key derivation produced an all-zero mask"},
      {MBEDTLS_ERR_SM2_DECRYPT_MISMATCH, "SM2 - The check value of the ciphertext does not match"},
      {MBEDTLS_ERR_SM2_RANDOM_FAILED, "SM2 - No nonce in range could be generated"},
      {MBEDTLS_ERR_SM2_VERIFY_RANGE, "SM2 - r or s of the signature lies outside [1, n - 1]"},
      {MBEDTLS_ERR_SM2_VERIFY_ZERO, "SM2 - (r + s) mod n of the signature is 0"},
      {MBEDTLS_ERR_SM2_VERIFY_FAILED, "SM2 - The signature does not match the hash and the key"},
      {MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH, "SM4 - Invalid key length"},
      {MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH, "SM4 - Invalid data input length"},
  };
  for (const Case& c : cases) {
    // A fresh zeroed buffer for each case keeps the text of one code from showing up under the
    // next.
    std::array<char, 200> buf{};
    mbedtls_strerror(c.code, buf.data(), buf.size());
    // The codes are negative, so the sign is turned for the usual -0x form.
    EXPECT_EQ(std::string(buf.data()), c.text) << "code -0x" << std::hex << -c.code;
  }
  // A high-level SM2 code with a low-level cause gives both texts, joined.
  std::array<char, 200> buf{};
  // A low-level code occupies the lowest seven bits and a high-level one the bits above, so their
  // sum keeps both and mbedtls_strerror can split it again.
  mbedtls_strerror(MBEDTLS_ERR_SM2_BAD_INPUT_DATA + MBEDTLS_ERR_MPI_ALLOC_FAILED, buf.data(),
                   buf.size());
  EXPECT_EQ(std::string(buf.data()),
            "SM2 - Bad input parameters to function : BIGNUM - Memory allocation failed");
}

}  // namespace
