// OpenSSL 3's SM3 and SM4-CBC as the reference that the TA tests check the
// TAs' digests and ciphertexts against.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ta_test {

inline std::vector<uint8_t> openssl_sm3(std::span<const uint8_t> data) {
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr) != 1 || length != 32)
    return {};
  return digest;
}

// SM4-CBC over the whole input, PKCS#7 padding on or off; none when OpenSSL
// refuses (for instance bad padding on decryption).
inline std::optional<std::vector<uint8_t>> openssl_sm4_cbc(bool encrypt, std::span<const uint8_t> key,
                                                           std::span<const uint8_t> iv,
                                                           std::span<const uint8_t> input, bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(input.size() + 16);
  int n = 0;
  int tail = 0;
  const bool ok = key.size() == 16 && iv.size() == 16 &&
                  EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace ta_test
