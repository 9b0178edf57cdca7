// The key store: one key per key id, kept as a 64-byte record in TEE private
// storage under the key id's bytes (layout in docs/ormel-key-record.md).
// Information lines go to standard output, storage failures to standard
// error. The operations run on the calling session's thread; the framework
// runs one command at a time, so the store takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nolva_utee/error.h"
#include "nolva_utee/secret_bytes.h"
#include "tee/result.h"

namespace ormel {

inline constexpr size_t kKeyLen = 16;
inline constexpr size_t kIvLen = 16;
inline constexpr size_t kKeyAuthLen = 32;
inline constexpr size_t kKeyRecordLen = kKeyLen + kIvLen + kKeyAuthLen;
inline constexpr size_t kMaxKeyIdLen = 64;

using nolva_utee::TaResult;

// One key as the store hands it on: the SM4 key, the IV used with it for
// every message, and key_auth, the SM3 digest of the key id. Wiped when done.
struct Key {
  nolva_utee::SecretBytes key;
  nolva_utee::SecretBytes iv;
  nolva_utee::SecretBytes key_auth;
};

// SM3 of the key id's bytes; TEE_ERROR_GENERIC when the digest cannot be made.
TaResult<nolva_utee::SecretBytes> generate_key_auth(std::string_view key_id);

// Whether stored equals the key id's key_auth (false for a stored value
// that is not 32 bytes long).
TaResult<bool> verify_key(std::span<const uint8_t> stored, std::string_view key_id);

// A fresh random key and IV with the key id's key_auth; touches no storage.
TaResult<Key> generate_key(std::string_view key_id);

// The stored key of a key id of 1 to 64 bytes. TEE_ERROR_ITEM_NOT_FOUND when
// it has none, or only the empty object that an interrupted save of earlier
// versions left (then the next encryption makes the key);
// TEE_ERROR_CORRUPT_OBJECT when the record is shorter than 64 bytes (never
// used as a key: its missing bytes would be zeros).
TaResult<Key> get_key(std::string_view key_id);

// Creates the key id's object with the whole record as its initial data,
// replacing any earlier one, and prints the "save key" line (key id and
// key_auth, never the key or the IV). The kernel makes the object durable
// whole before it takes the name, so a crash leaves the old object or the
// new one, never a part.
nolva_utee::TaResult<> save_key(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                              std::span<const uint8_t> key_auth, std::string_view key_id);

}  // namespace ormel
