// The data cipher: SM4-128-CBC with PKCS#7 padding through the mbedtls cipher
// layer. Every call uses a fresh context, so nothing carries over between
// messages. Errors are mbedtls's negative codes, unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tee/result.h"

namespace ormel {

// Key and IV must be 16 bytes each, else MBEDTLS_ERR_AES_INVALID_KEY_LENGTH
// before any cipher context exists.
tee_base::CodeResult<std::vector<uint8_t>> encrypt_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                        std::span<const uint8_t> data);
tee_base::CodeResult<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                        std::span<const uint8_t> data);

// mbedtls's own description of one of its error codes.
std::string library_error_text(int code);

}  // namespace ormel
