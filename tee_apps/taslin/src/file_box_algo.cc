/*
 * Encrypts and decrypts byte strings with one routine, crypt, which the two public functions call
 * with opposite directions. Each call sets up its own context, takes the key length from the key
 * it is given, runs the input through one update and one finish, and returns either the output cut
 * to its real length or the first mbedtls error. get_box_cipher_info uses the same setup, so the
 * sizes it reports belong to the cipher that crypt runs.
 */
#include "taslin/file_box_algo.h"

#include <array>
#include <limits>

#include <mbedtls/cipher.h>
#include <mbedtls/error.h>

namespace taslin {
namespace {

constexpr uint64_t kKeyLen = 16;

// Owns one mbedtls cipher context for the length of a call.
class CipherContext {
 public:
  // Must come before setup: the destructor frees the context even when setup failed, which needs
  // initialized fields.
  CipherContext() { mbedtls_cipher_init(&context_); }
  ~CipherContext() { mbedtls_cipher_free(&context_); }
  // A copy would hold the same inner pointers and free them a second time.
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  // SM4 in CBC mode with this key length; only 128 bits finds a description,
  // and one that is not found fails with BAD_INPUT_DATA.
  int setup(size_t key_bits) {
    if (key_bits > static_cast<size_t>(std::numeric_limits<int>::max())) return MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA;
    return mbedtls_cipher_setup(&context_, mbedtls_cipher_info_from_values(
                                               MBEDTLS_CIPHER_ID_SM4, static_cast<int>(key_bits), MBEDTLS_MODE_CBC));
  }
  mbedtls_cipher_context_t* get() { return &context_; }

 private:
  mbedtls_cipher_context_t context_;
};

tee_base::CodeResult<std::vector<uint8_t>> crypt(mbedtls_operation_t direction, std::span<const uint8_t> key,
                                      std::span<const uint8_t> iv, std::span<const uint8_t> data) {
  CipherContext context;
  const size_t key_bits = key.size() * 8;
  int rc = context.setup(key_bits);
  if (rc != 0) return tee_base::err(rc);
  // mbedtls asks for room for one block more than the input, and the block size is known only
  // after setup. Encrypting 17 bytes reserves 33; update writes 16 and finish 16, so 32 are kept.
  std::vector<uint8_t> out(data.size() + mbedtls_cipher_get_block_size(context.get()));
  rc = mbedtls_cipher_setkey(context.get(), key.data(), static_cast<int>(key_bits), direction);
  if (rc == 0) rc = mbedtls_cipher_set_iv(context.get(), iv.data(), iv.size());
  if (rc == 0) rc = mbedtls_cipher_reset(context.get());
  if (rc == 0) rc = mbedtls_cipher_reset(context.get());
  size_t updated = 0;
  size_t finished = 0;
  // The cipher layer copies even zero bytes from the input: never hand it null.
  static constexpr uint8_t kNoData = 0;
  const uint8_t* input = data.empty() ? &kNoData : data.data();
  if (rc == 0) rc = mbedtls_cipher_update(context.get(), input, data.size(), out.data(), &updated);
  if (rc == 0) rc = mbedtls_cipher_finish(context.get(), out.data() + updated, &finished);
  // An error drops the whole output, including blocks that update had already decrypted when
  // finish rejected the padding.
  if (rc != 0) return tee_base::err(rc);
  out.resize(updated + finished);
  return out;
}

}  // namespace

tee_base::CodeResult<BoxCipherInfo> get_box_cipher_info() {
  CipherContext context;
  if (const int rc = context.setup(kKeyLen * 8); rc != 0) return tee_base::err(rc);
  return BoxCipherInfo{kKeyLen, static_cast<uint64_t>(mbedtls_cipher_get_iv_size(context.get())),
                       mbedtls_cipher_get_block_size(context.get())};
}

tee_base::CodeResult<std::vector<uint8_t>> encrypt_box_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> data) {
  return crypt(MBEDTLS_ENCRYPT, key, iv, data);
}

tee_base::CodeResult<std::vector<uint8_t>> decrypt_box_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> data) {
  return crypt(MBEDTLS_DECRYPT, key, iv, data);
}

std::string library_error_text(int code) {
  std::array<char, 128> text{};
  mbedtls_strerror(code, text.data(), text.size());
  return text.data();
}

}  // namespace taslin
