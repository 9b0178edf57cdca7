/*
 * Keeps one record per box name: key_auth at bytes 0 to 31, the key at 32 to 47 and the IV at 48
 * to 63. qv_generate_box_key only makes the values; its caller hands them to qv_save_box_key in
 * two pieces, which are written back to back. The readers fetch the whole record through
 * read_box_key_object and cut it by the sizes from box_cipher_info, so the writing order and the
 * reading offsets must change together. Storage errors keep their own codes, while cipher errors
 * become TEE_ERROR_GENERIC.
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
StoreResult<std::vector<uint8_t>> read_box_key_object(const BoxCipherInfo& info, std::string_view name) {
  TEE_ObjectHandle handle = nullptr;
  const TEE_Result opened =
      TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, name.data(), name.size(), TEE_DATA_FLAG_ACCESS_READ, &handle);
  if (opened != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error::from_code(opened));
  }
  // Owns the handle from here on, so both the failing and the successful return close it. The
  // return above has nothing to close.
  ObjectHandle object(handle);
  // 32 + 16 + 16 = 64 bytes.
  std::vector<uint8_t> record(kKeyAuthLen + info.key_len + info.iv_len);
  // A read that reaches the end of the object succeeds with fewer bytes, so success alone does not
  // prove a whole record; a 48-byte object gives count 48.
  size_t count = 0;
  const TEE_Result read = TEE_ReadObjectData(object.get(), record.data(), record.size(), &count);
  // Every object qv_save_box_key completes is whole; a shorter one is what a
  // failed write leaves behind, and its missing bytes must not become key bytes.
  if (read != TEE_SUCCESS || count < record.size()) {
    Trace::_print("TA Taslin: failed to open object\n");
    // A real read error keeps its code; only a read that succeeded but came up short is reported
    // as corrupt.
    return tee_base::err(read != TEE_SUCCESS ? Error::from_code(read) : Error(Code::TEE_ERROR_CORRUPT_OBJECT));
  }
  return record;
}

}  // namespace

StoreResult<BoxCipherInfo> box_cipher_info() {
  auto info = get_box_cipher_info();
  if (!info) {
    // The library's text survives only in this line, since the caller gets a generic code.
    Trace::_print("TA Taslin: failed to get box cipher info: {}\n", library_error_text(info.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  return *info;
}

StoreResult<BoxKey> qv_generate_box_key() {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  // The sizes are fixed here because fill_random fills exactly the span it is given. It returns no
  // status to check: a failing source ends the thread.
  BoxKey box_key{std::vector<uint8_t>(kKeyAuthLen), std::vector<uint8_t>(info.key_len),
                 std::vector<uint8_t>(info.iv_len)};
  fill_random(box_key.key);
  fill_random(box_key.iv);
  fill_random(box_key.key_auth);
  return box_key;
}

nolva_utee::TaResult qv_save_box_key(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                     std::string_view name) {
  TEE_ObjectHandle handle = nullptr;
  // The object is created without initial data and filled by the write below, so a failure between
  // the two leaves a short object under the name.
  const TEE_Result created = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, name.data(), name.size(),
                                                        kWholeRecordCreateFlags, nullptr, nullptr, 0, &handle);
  if (created != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error::from_code(created));
  }
  ObjectHandle object(handle);
  // Both pieces are joined first so that the record goes out in a single write.
  std::vector<uint8_t> content(first.begin(), first.end());
  content.insert(content.end(), second.begin(), second.end());
  const TEE_Result written = TEE_WriteObjectData(object.get(), content.data(), content.size());
  if (written != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to write object data\n");
    return tee_base::err(Error::from_code(written));
  }
  return {};
}

nolva_utee::TaResult qv_get_box_key(std::span<uint8_t> key, std::span<uint8_t> iv, std::string_view name) {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  // Checked before storage is opened, so a wrong size leaves the buffers and the trace of storage
  // calls untouched.
  if (key.size() != info.key_len || iv.size() != info.iv_len) {
    Trace::_print("TA Taslin: qv_get_box_key: 缓冲区大小错误\n");
    return tee_base::err(Error(Code::TEE_ERROR_OVERFLOW));
  }
  TEE_TRY_ASSIGN(const std::vector<uint8_t> record, read_box_key_object(info, name));
  // The key starts at 32 and the IV at 48. The size check above makes the rest of the record
  // exactly as long as iv, so neither copy can overrun.
  const auto key_start = record.begin() + kKeyAuthLen;
  std::copy(key_start, key_start + key.size(), key.begin());
  std::copy(key_start + key.size(), record.end(), iv.begin());
  return {};
}

StoreResult<bool> qv_verify_box_key(std::span<const uint8_t> auth, std::string_view name) {
  // Comes before the read, so a wrong length is a bad parameter even for a box that does not
  // exist. It also keeps auth[i] below in range.
  if (auth.size() != kKeyAuthLen) return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  TEE_TRY_ASSIGN(const std::vector<uint8_t> record, read_box_key_object(info, name));
  // Over all bytes, so the time taken does not tell where a guess went wrong.
  uint8_t difference = 0;
  // A differing bit stays set once it is in: 0x10 against 0x11 adds 0x01, and no later byte can
  // clear it.
  for (size_t i = 0; i < kKeyAuthLen; ++i) difference |= static_cast<uint8_t>(record[i] ^ auth[i]);
  return difference == 0;
}

StoreResult<bool> qv_box_key_is_exist(std::string_view name) {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  std::vector<uint8_t> key(info.key_len);
  std::vector<uint8_t> iv(info.iv_len);
  // A missing, short or unreadable record all come out as false; the error return is left to a
  // failing cipher description. The bytes read are discarded.
  return qv_get_box_key(key, iv, name).ok();
}

}  // namespace taslin
