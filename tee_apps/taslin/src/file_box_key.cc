/*
 * Keeps each box key as one object in private storage, with key_auth, key and IV in a row.
 * qv_save_box_key writes a whole record in one create call, and reading goes through
 * read_box_key_object, which returns a complete record or an error. Generating and reading take
 * their sizes from box_cipher_info, so they agree on the layout. Generating and saving are
 * separate steps: a generated key is lost unless the caller saves it.
 */
#include "taslin/file_box_key.h"

#include <algorithm>

#include "corvi_utee/object_handle.h"
#include "corvi_utee/tee_api.h"
#include "corvi_utee/trace.h"
#include "taslin/thread_rng.h"

namespace taslin {
namespace {

using corvi_utee::Trace;
using corvi_utee::kWholeRecordCreateFlags;
using corvi_utee::ObjectHandle;
using nolva_utee::Error;
using Code = nolva_utee::Error::Code;

// The name's whole object: key_auth, key, IV.
TaResult<nolva_utee::SecretBytes> read_box_key_object(const BoxCipherInfo& info, std::string_view name) {
  TEE_ObjectHandle handle = nullptr;
  const TEE_Result opened =
      TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, name.data(), name.size(), TEE_DATA_FLAG_ACCESS_READ, &handle);
  if (opened != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error::from_code(opened));
  }
  ObjectHandle object(handle);
  // 32 + 16 + 16 = 64 bytes with SM4-CBC; count tells how many of them the object really supplied.
  nolva_utee::SecretBytes record(kKeyAuthLen + info.key_len + info.iv_len);
  size_t count = 0;
  const TEE_Result read = TEE_ReadObjectData(object.get(), record.data(), record.size(), &count);
  // An empty object is all that an interrupted generate of earlier versions
  // left (they created the object empty, then wrote the box key): no key.
  if (read == TEE_SUCCESS && count == 0) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error(Code::TEE_ERROR_ITEM_NOT_FOUND));
  }
  // Every object qv_save_box_key completes is whole; the missing bytes of a
  // shorter one must not become key bytes.
  if (read != TEE_SUCCESS || count < record.size()) {
    Trace::_print("TA Taslin: failed to open object\n");
    // A failed read keeps its own error code; TEE_ERROR_CORRUPT_OBJECT is for a read that
    // succeeded with 1 to 63 bytes.
    return tee_base::err(read != TEE_SUCCESS ? Error::from_code(read) : Error(Code::TEE_ERROR_CORRUPT_OBJECT));
  }
  return record;
}

}  // namespace

TaResult<BoxCipherInfo> box_cipher_info() {
  auto info = get_box_cipher_info();
  if (!info) {
    Trace::_print("TA Taslin: failed to get box cipher info: {}\n", library_error_text(info.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  return *info;
}

TaResult<BoxKey> qv_generate_box_key() {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  BoxKey box_key{nolva_utee::SecretBytes(kKeyAuthLen), nolva_utee::SecretBytes(info.key_len),
                 nolva_utee::SecretBytes(info.iv_len)};
  fill_random(box_key.key);
  fill_random(box_key.iv);
  fill_random(box_key.key_auth);
  return box_key;
}

// The caller must see to it that first followed by second is key_auth, key and IV in that order,
// 64 bytes in all, because reading splits the record by position. Where the cut between the two
// spans falls does not matter.
nolva_utee::TaResult<> qv_save_box_key(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                     std::string_view name) {
  nolva_utee::SecretBytes content(first.size() + second.size());
  // The inner copy returns the position after first, which is where second goes.
  std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), content.begin()));
  TEE_ObjectHandle handle = nullptr;
  const TEE_Result created = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, name.data(), name.size(),
                                                        kWholeRecordCreateFlags, nullptr, content.data(),
                                                        content.size(), &handle);
  if (created != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error::from_code(created));
  }
  TEE_CloseObject(handle);
  return {};
}

nolva_utee::TaResult<> qv_get_box_key(std::span<uint8_t> key, std::span<uint8_t> iv, std::string_view name) {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  if (key.size() != info.key_len || iv.size() != info.iv_len) {
    Trace::_print("TA Taslin: qv_get_box_key: 缓冲区大小错误\n");
    return tee_base::err(Error(Code::TEE_ERROR_OVERFLOW));
  }
  TEE_TRY_ASSIGN(const nolva_utee::SecretBytes record, read_box_key_object(info, name));
  const auto key_start = record.begin() + kKeyAuthLen;
  std::copy(key_start, key_start + key.size(), key.begin());
  // The record has no bytes beyond its three parts, so what follows the key is exactly iv_len
  // long: bytes 48 to 63.
  std::copy(key_start + key.size(), record.end(), iv.begin());
  return {};
}

TaResult<bool> qv_verify_box_key(std::span<const uint8_t> auth, std::string_view name) {
  // Checked first, since the loop below reads auth[0] to auth[31].
  if (auth.size() != kKeyAuthLen) return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  TEE_TRY_ASSIGN(const nolva_utee::SecretBytes record, read_box_key_object(info, name));
  // Over all bytes, so the time taken does not tell where a guess went wrong.
  uint8_t difference = 0;
  // A differing bit gives 1 in the XOR and the OR keeps it: 0x5A against 0x5B leaves 0x01, which
  // no later byte can clear.
  for (size_t i = 0; i < kKeyAuthLen; ++i) difference |= static_cast<uint8_t>(record[i] ^ auth[i]);
  return difference == 0;
}

TaResult<bool> qv_box_key_is_exist(std::string_view name) {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  // qv_get_box_key demands buffers of exactly these sizes. What it copies into them is not used,
  // only whether it succeeded; a missing or short object also leaves a trace line.
  nolva_utee::SecretBytes key(info.key_len);
  nolva_utee::SecretBytes iv(info.iv_len);
  return qv_get_box_key(key, iv, name).ok();
}

}  // namespace taslin
