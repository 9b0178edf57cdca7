// The box data cipher: SM4-128-CBC with PKCS#7 padding through the mbedtls
// cipher layer. Every call uses a fresh context; errors are mbedtls's
// negative codes, unchanged. Nothing here traces or touches storage.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tee/result.h"

namespace taslin {

struct BoxCipherInfo {
  uint64_t key_len = 0;     // 16, this module's own constant
  uint64_t iv_len = 0;      // the cipher description's IV size
  uint64_t block_size = 0;  // the cipher description's block size
};

tee_base::CodeResult<BoxCipherInfo> get_box_cipher_info();

// A key of another length than 16 bytes finds no cipher description and
// fails with MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA.
tee_base::CodeResult<std::vector<uint8_t>> encrypt_box_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> data);
tee_base::CodeResult<std::vector<uint8_t>> decrypt_box_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> data);

// mbedtls's own description of one of its error codes.
std::string library_error_text(int code);

}  // namespace taslin
