/*
 * Makes, stores and reloads the per-id key records. generate_key only builds a key in memory, and
 * it persists once the caller passes its parts to save_key; get_key later splits the same 64 bytes
 * back into key, IV and key_auth. The two storage functions must agree on that field order,
 * because the record carries no tags or lengths. verify_key recomputes the digest from the key id
 * rather than reading storage.
 */
#include "ormel/key_manager.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mbedtls/md.h>

#include "corvi_utee/object_handle.h"
#include "corvi_utee/tee_api.h"
#include "tee/console.h"

namespace ormel {
namespace {

using corvi_utee::kWholeRecordCreateFlags;
using corvi_utee::ObjectHandle;
using nolva_utee::Error;
using Code = nolva_utee::Error::Code;

// The key id's bytes serve directly as the storage object's name, so both storage functions check
// this before touching storage.
bool valid_key_id(std::string_view key_id) {
  return !key_id.empty() && key_id.size() <= kMaxKeyIdLen;
}

nolva_utee::SecretBytes random_bytes(size_t count) {
  nolva_utee::SecretBytes bytes(count);
  TEE_GenerateRandom(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

// Does not check the key id's length; get_key and save_key do that for themselves.
TaResult<nolva_utee::SecretBytes> generate_key_auth(std::string_view key_id) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SM3);
  if (info == nullptr) return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  mbedtls_md_context_t context;
  mbedtls_md_init(&context);
  nolva_utee::SecretBytes digest(kKeyAuthLen);
  // The 0 asks for a plain hash, without the extra state HMAC would need.
  int rc = mbedtls_md_setup(&context, info, 0);
  if (rc == 0) rc = mbedtls_md_starts(&context);
  if (rc == 0)
    rc = mbedtls_md_update(&context, reinterpret_cast<const unsigned char*>(key_id.data()), key_id.size());
  if (rc == 0) rc = mbedtls_md_finish(&context, digest.data());
  // Runs before rc is examined, so the context is released on success and failure alike.
  mbedtls_md_free(&context);
  if (rc != 0) return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  return digest;
}

// A mismatch is a successful result holding false; an error means only that the digest could not
// be computed. Callers have to check both.
TaResult<bool> verify_key(std::span<const uint8_t> stored, std::string_view key_id) {
  TEE_TRY_ASSIGN(const nolva_utee::SecretBytes expected, generate_key_auth(key_id));
  // Must come before the comparison, which walks the length of stored and would read past expected
  // if stored were longer.
  if (stored.size() != expected.size()) return false;
  return std::equal(stored.begin(), stored.end(), expected.begin());
}

TaResult<Key> generate_key(std::string_view key_id) {
  // Done first, so a digest failure returns before any random bytes are drawn.
  TEE_TRY_ASSIGN(nolva_utee::SecretBytes key_auth, generate_key_auth(key_id));
  nolva_utee::SecretBytes iv = random_bytes(kIvLen);
  nolva_utee::SecretBytes key = random_bytes(kKeyLen);
  return Key{std::move(key), std::move(iv), std::move(key_auth)};
}

TaResult<Key> get_key(std::string_view key_id) {
  if (!valid_key_id(key_id)) return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  tee_base::println("get key: key_id: {}", key_id);
  TEE_ObjectHandle handle = nullptr;
  const TEE_Result opened = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, key_id.data(), key_id.size(),
                                                     TEE_DATA_FLAG_ACCESS_READ, &handle);
  // The storage code is passed on as it came, which is how a key id without an object is reported
  // as not found.
  if (opened != TEE_SUCCESS) {
    tee_base::eprintln("TA Ormel: get_key: failed to open object");
    return tee_base::err(Error::from_code(opened));
  }
  ObjectHandle object(handle);
  nolva_utee::SecretBytes record(kKeyRecordLen);
  size_t count = 0;
  // Reading an object shorter than the buffer still succeeds, so count is the only sign of a short
  // record.
  const TEE_Result read = TEE_ReadObjectData(object.get(), record.data(), record.size(), &count);
  // An empty object is all that an interrupted save of earlier versions
  // left (they created the object empty, then wrote the record): no key.
  if (read == TEE_SUCCESS && count == 0) {
    tee_base::eprintln("TA Ormel: get_key: failed to open object");
    return tee_base::err(Error(Code::TEE_ERROR_ITEM_NOT_FOUND));
  }
  // Every record save_key completes is whole; the missing bytes of a shorter
  // one must not become key bytes.
  if (read != TEE_SUCCESS || count < record.size()) {
    tee_base::eprintln("TA Ormel: failed to read object data");
    // A failed read keeps its own code; a successful read of, say, 40 bytes becomes
    // TEE_ERROR_CORRUPT_OBJECT.
    return tee_base::err(read != TEE_SUCCESS ? Error::from_code(read) : Error(Code::TEE_ERROR_CORRUPT_OBJECT));
  }
  const auto field = [&record](size_t offset, size_t length) {
    return nolva_utee::SecretBytes(record.begin() + offset, record.begin() + offset + length);
  };
  // Bytes 0 to 15 are the key, 16 to 31 the IV and 32 to 63 key_auth, the order in which save_key
  // writes them.
  return Key{field(0, kKeyLen), field(kKeyLen, kIvLen), field(kKeyLen + kIvLen, kKeyAuthLen)};
}

nolva_utee::TaResult<> save_key(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                              std::span<const uint8_t> key_auth, std::string_view key_id) {
  // The exact lengths matter to the copies below: a longer field would overrun its neighbour or
  // the record, and a shorter one would leave zeros that get_key could not tell from key bytes.
  if (key.size() != kKeyLen || iv.size() != kIvLen || key_auth.size() != kKeyAuthLen || !valid_key_id(key_id))
    return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  nolva_utee::SecretBytes record(kKeyRecordLen);
  std::copy(key.begin(), key.end(), record.begin());
  std::copy(iv.begin(), iv.end(), record.begin() + kKeyLen);
  std::copy(key_auth.begin(), key_auth.end(), record.begin() + kKeyLen + kIvLen);
  TEE_ObjectHandle handle = nullptr;
  const TEE_Result created = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, key_id.data(), key_id.size(),
                                                        kWholeRecordCreateFlags, nullptr, record.data(),
                                                        record.size(), &handle);
  if (created != TEE_SUCCESS) {
    tee_base::eprintln("TA Ormel: failed to create object");
    return tee_base::err(Error::from_code(created));
  }
  // The record went in with the create call, so nothing remains to be written through the handle.
  TEE_CloseObject(handle);
  // Reached only after the object exists, so the line marks a completed save. Digest bytes print
  // in hex without leading zeros: 0x0a, 0xff appear as [a, ff].
  tee_base::println("save key: key_id: {}, key_auth: [{:x}]", key_id, fmt::join(key_auth, ", "));
  return {};
}

}  // namespace ormel
