/*
 * Checks derive_psk and generate_psk against a separate SM3 implementation: the key must equal
 * OpenSSL's digest of the three texts joined in order, with no separator. Expected values are
 * computed at run time, so a changed build text needs no new constant here.
 */
#include "gantrel/psk.h"

#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

namespace gantrel {
namespace {

// SM3 of the concatenation, computed by OpenSSL.
Psk openssl_sm3(const std::string& input) {
  Psk digest{};
  unsigned int length = 0;
  // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and cannot compile
  // in a function that returns one.
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sm3(), nullptr), 1);
  EXPECT_EQ(length, digest.size());
  return digest;
}

TEST(Psk, MatchesOpenSslSm3OfTheThreeTexts) {
  struct Case {
    std::string_view text_1, identity, text_3;
  };
  // The alphabet row splits 32 bytes as 14, 8 and 10.
  const Case cases[] = {
      {PSK_TEXT_1, PSK_IDENTITY, PSK_TEXT_3},
      {"abcdefghijklmn", "opqrstuv", "wxyz012345"},
      {"              ", "~~~~~~~~", "\"\\'`{}|;:!"},
  };
  for (const Case& c : cases) {
    auto key = derive_psk(c.text_1, c.identity, c.text_3);
    ASSERT_TRUE(key.ok());
    std::string joined = std::string(c.text_1) + std::string(c.identity) + std::string(c.text_3);
    EXPECT_EQ(*key, openssl_sm3(joined)) << joined;
  }
}

TEST(Psk, GeneratedKeyIsTheBuildTextsKey) {
  auto generated = generate_psk();
  ASSERT_TRUE(generated.ok());
  std::string joined = std::string(PSK_TEXT_1) + std::string(PSK_IDENTITY) + std::string(PSK_TEXT_3);
  EXPECT_EQ(*generated, openssl_sm3(joined));
}

}  // namespace
}  // namespace gantrel
