// The box-key store: one box key per box name, kept as a 64-byte object in
// TEE private storage under the name's bytes (layout in
// docs/taslin-box-key.md). Failure lines go to the TEE trace. The operations
// run on the calling session's thread, one at a time; no lock is taken.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nolva_utee/error.h"
#include "nolva_utee/secret_bytes.h"
#include "taslin/file_box_algo.h"
#include "tee/result.h"

namespace taslin {

inline constexpr size_t kKeyAuthLen = 32;

using nolva_utee::TaResult;

// A generated box key, in the order it is handed on. Wiped when done.
struct BoxKey {
  nolva_utee::SecretBytes key_auth;  // 32 bytes
  nolva_utee::SecretBytes key;       // key_len bytes
  nolva_utee::SecretBytes iv;        // iv_len bytes
};

// get_box_cipher_info; its failure is traced ("TA Taslin: failed to get box
// cipher info: {}") and becomes TEE_ERROR_GENERIC.
TaResult<BoxCipherInfo> box_cipher_info();

// Fresh random values from the calling thread's generator; touches no storage.
TaResult<BoxKey> qv_generate_box_key();

// Creates the name's object with first then second as its initial data,
// replacing any earlier one. The kernel makes the object durable whole
// before it takes the name, so a crash leaves the old box key or the new
// one, never neither.
nolva_utee::TaResult<> qv_save_box_key(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                     std::string_view name);

// Fills key and iv (exactly key_len and iv_len bytes, else TEE_ERROR_OVERFLOW)
// from the name's stored box key. TEE_ERROR_ITEM_NOT_FOUND also for the
// empty object that an interrupted generate of earlier versions left;
// TEE_ERROR_CORRUPT_OBJECT for an object shorter than its record: its
// missing bytes would be zeros.
nolva_utee::TaResult<> qv_get_box_key(std::span<uint8_t> key, std::span<uint8_t> iv, std::string_view name);

// Whether auth (exactly 32 bytes, else TEE_ERROR_BAD_PARAMETERS) equals the
// stored key_auth; compared over all bytes without stopping early.
TaResult<bool> qv_verify_box_key(std::span<const uint8_t> auth, std::string_view name);

// Whether the name's box key can be read; every read failure is false.
TaResult<bool> qv_box_key_is_exist(std::string_view name);

}  // namespace taslin
