// Checks of a TA's SM4-CBC pair (PKCS#7 padding) against OpenSSL: each TA
// keeps its own cipher module, and both are held to the same reference.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_sm.h"
#include "tee/result.h"

namespace ta_test {

using CbcFunction = tee_base::CodeResult<std::vector<uint8_t>> (*)(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> data);

struct CbcPair {
  CbcFunction encrypt;
  CbcFunction decrypt;
};

struct CbcLengths {
  size_t plain;
  size_t cipher;
};

// For each length: OpenSSL's ciphertext, the same again on a second call
// under the same key and IV, and the plaintext back.
inline void expect_matches_openssl_and_round_trips(CbcPair cbc, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> iv, std::span<const CbcLengths> cases,
                                                   const std::function<std::vector<uint8_t>(size_t)>& data) {
  for (const CbcLengths& c : cases) {
    const std::vector<uint8_t> plain = data(c.plain);
    auto cipher = cbc.encrypt(key, iv, plain);
    ASSERT_TRUE(cipher.ok()) << c.plain;
    EXPECT_EQ(cipher->size(), c.cipher) << c.plain;
    EXPECT_EQ(*cipher, openssl_sm4_cbc(true, key, iv, plain)) << c.plain;
    EXPECT_EQ(*cbc.encrypt(key, iv, plain), *cipher) << c.plain;
    auto back = cbc.decrypt(key, iv, *cipher);
    ASSERT_TRUE(back.ok()) << c.plain;
    EXPECT_EQ(*back, plain) << c.plain;
  }
}

struct CbcRefusal {
  const char* name;
  bool encrypt;
  std::vector<uint8_t> key, iv, data;
  int error;
};

inline void expect_refusals(CbcPair cbc, std::span<const CbcRefusal> cases) {
  for (const CbcRefusal& c : cases) {
    auto result = c.encrypt ? cbc.encrypt(c.key, c.iv, c.data) : cbc.decrypt(c.key, c.iv, c.data);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace ta_test
