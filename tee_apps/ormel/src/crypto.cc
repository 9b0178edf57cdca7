/*
 * Runs SM4-CBC through one shared routine; encryption and decryption differ only in the direction
 * passed to it. Each mbedtls step runs only if the one before it returned 0, so the first error
 * code is the one the caller gets. Output is collected in an oversized buffer and cut to the bytes
 * really produced.
 */
#include "ormel/crypto.h"

#include <array>

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/error.h>

namespace ormel {
namespace {

constexpr size_t kKeyLen = 16;
constexpr size_t kIvLen = 16;
constexpr int kKeyBits = 128;

// Owns one mbedtls cipher context for the length of a call.
class CipherContext {
 public:
  // Initialising first makes the free in the destructor valid even when setup fails, so every
  // early return in crypt releases the context.
  CipherContext() { mbedtls_cipher_init(&context_); }
  ~CipherContext() { mbedtls_cipher_free(&context_); }
  // A copy would free the same cipher state twice.
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  mbedtls_cipher_context_t* get() { return &context_; }

 private:
  mbedtls_cipher_context_t context_;
};

tee_base::CodeResult<std::vector<uint8_t>> crypt(mbedtls_operation_t direction, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, std::span<const uint8_t> data) {
  if (key.size() != kKeyLen || iv.size() != kIvLen) return tee_base::err(MBEDTLS_ERR_AES_INVALID_KEY_LENGTH);
  CipherContext context;
  const mbedtls_cipher_info_t* info =
      mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, kKeyBits, MBEDTLS_MODE_CBC);
  // A description that was not found fails here with BAD_INPUT_DATA.
  int rc = mbedtls_cipher_setup(context.get(), info);
  if (rc != 0) return tee_base::err(rc);
  // The block size is known only once setup has succeeded. One spare block leaves room for
  // padding: 16 bytes of plaintext become 32 of ciphertext.
  std::vector<uint8_t> out(data.size() + mbedtls_cipher_get_block_size(context.get()));
  rc = mbedtls_cipher_setkey(context.get(), key.data(), kKeyBits, direction);
  if (rc == 0) rc = mbedtls_cipher_set_iv(context.get(), iv.data(), iv.size());
  if (rc == 0) rc = mbedtls_cipher_reset(context.get());
  if (rc == 0) rc = mbedtls_cipher_reset(context.get());
  size_t updated = 0;
  size_t finished = 0;
  // The cipher layer copies even zero bytes from the input: never hand it null.
  static constexpr uint8_t kNoData = 0;
  const uint8_t* input = data.empty() ? &kNoData : data.data();
  if (rc == 0) rc = mbedtls_cipher_update(context.get(), input, data.size(), out.data(), &updated);
  // Finish writes the last block after what update produced. Encrypting 20 bytes, update writes 16
  // and finish 16, so the 36-byte buffer shrinks to 32; decrypting those 32 gives 16 and then 4.
  // Ciphertext that is not whole blocks, or whose padding is malformed, fails here.
  if (rc == 0) rc = mbedtls_cipher_finish(context.get(), out.data() + updated, &finished);
  if (rc != 0) return tee_base::err(rc);
  out.resize(updated + finished);
  return out;
}

}  // namespace

tee_base::CodeResult<std::vector<uint8_t>> encrypt_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                        std::span<const uint8_t> data) {
  return crypt(MBEDTLS_ENCRYPT, key, iv, data);
}

tee_base::CodeResult<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                        std::span<const uint8_t> data) {
  return crypt(MBEDTLS_DECRYPT, key, iv, data);
}

std::string library_error_text(int code) {
  // mbedtls_strerror cuts a longer description to fit and terminates it, so the array converts to
  // a string as it stands.
  std::array<char, 128> text{};
  mbedtls_strerror(code, text.data(), text.size());
  return text.data();
}

}  // namespace ormel
