// taslin, the file-box TA: generates, deletes and tests named box keys,
// encrypts and decrypts box data with them and checks a box key's key_auth.
#pragma once

#include <cstdint>
#include <string_view>

#include "nolva_utee/error.h"
#include "nolva_utee/wire.h"

namespace taslin {

inline constexpr std::string_view kTaslinUuid = "600bcc19-bb0d-4ced-ad48-848dad7e6656";

enum Command : uint32_t {
  CMD_GENERATE_BOX_KEY = 0,  // p0 name -> p1 key_auth and key
  CMD_DELETE_BOX_KEY = 1,    // p0 name -> p1.a = 1
  CMD_BOX_KEY_EXISTS = 2,    // p0 name -> p1.a = 1 or 0
  CMD_ENCRYPT_BOX_DATA = 3,  // p0 name, p1 plaintext -> p2 ciphertext
  CMD_DECRYPT_BOX_DATA = 4,  // p0 name, p1 key_auth, p2 ciphertext -> p3 plaintext
  CMD_VERIFY_BOX_KEY = 5,    // p0 name, p1 key_auth -> p2.a = 1 or 0
};

// Holds no state. On success the command's inputs are emptied and its
// outputs written (buffers replaced whole); a failure leaves every parameter
// as the caller sent it. All lines go to the TEE trace.
struct TA {
  void open_session() const;
  void close_session() const;
  nolva_utee::TaResult<> invoke_command(uint32_t command_id, nolva_utee::Parameters& params) const;
};

}  // namespace taslin
