// OpenSSL 3 as the reference for the SM4 tests: its SM4 ECB/CBC/CTR, and
// GCM and CCM built here on its SM4-ECB (this OpenSSL has no SM4-GCM/CCM);
// and its digests, for the TLS tests' transcripts.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "test_util.h"

namespace sm_test {

// Computes the expected digests, ciphertexts and tags with OpenSSL. openssl_crypt drives a cipher
// over a whole message, and sm4_block narrows it to one ECB block, the only cipher call the GCM
// and CCM builders need. GCM adds its tag through gf_mul and ghash_update, while CCM chains
// sm4_block into a CBC-MAC. No state is kept between calls: the key is passed down and set up
// again for every block.
inline Bytes openssl_digest(const EVP_MD* md, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  return Bytes(out, out + len);
}

// Runs one EVP cipher over the whole input. padding: PKCS#7 on (CBC only).
inline Bytes openssl_crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& input,
                           bool encrypt, bool padding = false) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // PKCS#7 adds at most 16 bytes, so 32 spare bytes are enough for the update and the final call
  // together.
  Bytes out(input.size() + 32);
  int n = 0, tail = 0;
  // The chain stops at the first step that fails. With padding off, ECB and CBC input must be a
  // multiple of 16 bytes, or the final call fails and the result is empty.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

inline std::array<unsigned char, 16> sm4_block(const Bytes& key, const unsigned char* in) {
  const Bytes out = openssl_crypt(EVP_sm4_ecb(), key, {}, Bytes(in, in + 16), true);
  std::array<unsigned char, 16> block{};
  std::memcpy(block.data(), out.data(), 16);
  return block;
}

// Multiplication in GF(2^128) with the GCM bit order, one bit at a time.
inline std::array<unsigned char, 16> gf_mul(const std::array<unsigned char, 16>& x,
                                            const std::array<unsigned char, 16>& y) {
  std::array<unsigned char, 16> z{}, v = y;
  for (int i = 0; i < 128; ++i) {
    // Bit 0 is the top bit of byte 0: i = 9 tests mask 0x40 of byte 1.
    if (x[i / 8] & (0x80 >> (i % 8))) {
      for (int k = 0; k < 16; ++k) z[k] ^= v[k];
    }
    // Must be read before the shift below pushes this bit out.
    const bool lsb = v[15] & 1;
    // Runs from the last byte down, so that v[k - 1] still has its old value when its low bit
    // moves into v[k].
    for (int k = 15; k > 0; --k) v[k] = static_cast<unsigned char>((v[k] >> 1) | (v[k - 1] << 7));
    v[0] >>= 1;
    // Reduces by x^128 + x^7 + x^2 + x + 1; in this bit order the low terms are the bits of 0xe1
    // in the first byte.
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

inline void ghash_update(std::array<unsigned char, 16>& y, const std::array<unsigned char, 16>& h,
                         const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += 16) {
    // A short last block counts as padded with zeros. Each call therefore ends on a block
    // boundary, and a field must be passed whole: 21 bytes take two multiplications.
    for (size_t k = 0; k < 16 && at + k < data.size(); ++k) y[k] ^= data[at + k];
    y = gf_mul(y, h);
  }
}

inline void put_be64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v);
}

struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// GCM encryption (NIST SP 800-38D) of SM4 with any IV length.
inline Sealed reference_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain,
                            size_t tag_size) {
  const std::array<unsigned char, 16> zero{};
  const auto h = sm4_block(key, zero.data());
  std::array<unsigned char, 16> j0{};
  if (iv.size() == 12) {
    std::memcpy(j0.data(), iv.data(), 12);
    j0[15] = 1;
  } else {
    // An IV of another length is hashed, followed by a block with its bit length in the last eight
    // bytes.
    ghash_update(j0, h, iv);
    std::array<unsigned char, 16> len{};
    put_be64(len.data() + 8, uint64_t{iv.size()} * 8);
    ghash_update(j0, h, Bytes(len.begin(), len.end()));
  }
  Sealed out;
  out.ciphertext.resize(plain.size());
  auto counter = j0;
  for (size_t at = 0; at < plain.size(); at += 16) {
    for (int k = 15; k >= 12; --k) {
      // Big-endian increment of the last four bytes only; the carry goes on while a byte wraps to
      // 0, so 00 FF becomes 01 00. It comes before the encryption because j0 itself is kept for
      // the tag mask.
      if (++counter[k] != 0) break;
    }
    const auto stream = sm4_block(key, counter.data());
    for (size_t k = 0; k < 16 && at + k < plain.size(); ++k) out.ciphertext[at + k] = plain[at + k] ^ stream[k];
  }
  std::array<unsigned char, 16> s{};
  ghash_update(s, h, aad);
  ghash_update(s, h, out.ciphertext);
  std::array<unsigned char, 16> len{};
  put_be64(len.data(), uint64_t{aad.size()} * 8);
  put_be64(len.data() + 8, uint64_t{plain.size()} * 8);
  ghash_update(s, h, Bytes(len.begin(), len.end()));
  const auto mask = sm4_block(key, j0.data());
  // tag_size may be at most 16; a shorter tag is the front part of the full one.
  for (size_t k = 0; k < tag_size; ++k) out.tag.push_back(s[k] ^ mask[k]);
  return out;
}

// CCM encryption (NIST SP 800-38C) of SM4: nonce of 7 to 13 bytes.
inline Sealed reference_ccm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain,
                            size_t tag_size) {
  // Nonce and length field share 15 bytes: a 12-byte nonce leaves 3 for the message length.
  const size_t q = 15 - nonce.size();
  Bytes b;
  // With additional data, a 16-byte tag and q = 3 this is 0x40 | 7 << 3 | 2 = 0x7A.
  b.push_back(static_cast<unsigned char>((aad.empty() ? 0 : 0x40) | ((tag_size - 2) / 2) << 3 | (q - 1)));
  b.insert(b.end(), nonce.begin(), nonce.end());
  for (size_t i = q; i > 0; --i) b.push_back(static_cast<unsigned char>(plain.size() >> (8 * (i - 1))));
  if (!aad.empty()) {
    // Additional data below 0xFF00 bytes: two length bytes.
    b.push_back(static_cast<unsigned char>(aad.size() >> 8));
    b.push_back(static_cast<unsigned char>(aad.size()));
    b.insert(b.end(), aad.begin(), aad.end());
    // Pads with zeros to a full block so that the plaintext starts on a new one: 16 + 2 + 21 = 39
    // bytes grow to 48.
    b.resize((b.size() + 15) / 16 * 16);
  }
  b.insert(b.end(), plain.begin(), plain.end());
  b.resize((b.size() + 15) / 16 * 16);
  std::array<unsigned char, 16> mac{};
  for (size_t at = 0; at < b.size(); at += 16) {
    for (size_t k = 0; k < 16; ++k) mac[k] ^= b[at + k];
    mac = sm4_block(key, mac.data());
  }
  auto counter_block = [&](size_t i) {
    std::array<unsigned char, 16> a{};
    a[0] = static_cast<unsigned char>(q - 1);
    std::memcpy(a.data() + 1, nonce.data(), nonce.size());
    for (size_t k = 0; k < q; ++k) a[15 - k] = static_cast<unsigned char>(i >> (8 * k));
    return a;
  };
  Sealed out;
  out.ciphertext.resize(plain.size());
  // Data blocks count from 1, as counter block 0 masks the tag.
  for (size_t at = 0, i = 1; at < plain.size(); at += 16, ++i) {
    const auto stream = sm4_block(key, counter_block(i).data());
    for (size_t k = 0; k < 16 && at + k < plain.size(); ++k) out.ciphertext[at + k] = plain[at + k] ^ stream[k];
  }
  const auto s0 = sm4_block(key, counter_block(0).data());
  for (size_t k = 0; k < tag_size; ++k) out.tag.push_back(mac[k] ^ s0[k]);
  return out;
}

}  // namespace sm_test
