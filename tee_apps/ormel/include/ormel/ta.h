// ormel, the key-management TA: encrypts data under a named key, which it
// makes and stores on the key id's first encryption, and decrypts it again
// after checking the stored key_auth against the SM3 digest of the key id.
#pragma once

#include <cstdint>
#include <string_view>

#include "nolva_utee/error.h"
#include "nolva_utee/wire.h"

namespace ormel {

inline constexpr std::string_view kOrmelUuid = "1d9f033e-0d88-474c-8193-bd54270069c1";

enum Command : uint32_t {
  CMD_ENCRYPT_DATA = 0,  // p0 key id, p1 plaintext -> p2 ciphertext
  CMD_DECRYPT_DATA = 1,  // p0 key id, p1 ciphertext -> p2 plaintext
};

// memref input, memref input, memref output, none: the types of both commands.
inline constexpr uint32_t kDataParamTypes = nolva_utee::TEE_PARAM_TYPES(
    nolva_utee::ParamType::TEE_PARAM_TYPE_MEMREF_INPUT, nolva_utee::ParamType::TEE_PARAM_TYPE_MEMREF_INPUT,
    nolva_utee::ParamType::TEE_PARAM_TYPE_MEMREF_OUTPUT, nolva_utee::ParamType::TEE_PARAM_TYPE_NONE);

// Holds no state. On success the buffers of p0 and p1 are emptied and p2's
// buffer is replaced whole by the output; a failure leaves every parameter
// as the caller sent it.
struct TA {
  void open_session() const;
  void close_session() const;
  nolva_utee::TaResult<> invoke_command(uint32_t command_id, nolva_utee::Parameters& params) const;
};

}  // namespace ormel
