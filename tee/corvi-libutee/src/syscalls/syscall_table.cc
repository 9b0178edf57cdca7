// The TEE Internal API wrappers: one system call each, with the results each
// function may hand back; any other result ends the TA through TEE_Panic.
#include <initializer_list>

#include "corvi_utee/syscall.h"
#include "corvi_utee/tee_api.h"
#include "tee/fatal.h"

namespace corvi_utee {

void _utee_panic(uint32_t code) {
  issue(PanicCall{code});
  // The kernel did not end us; never return to a caller that relies on it.
  tee_base::fatal("error");
}

namespace {

uintptr_t handle_value(TEE_ObjectHandle object) { return reinterpret_cast<uintptr_t>(object); }

// The kernel's handles are 32 bits wide. Going through the unsigned uintptr_t fills upper bits
// with zeros: on a 64-bit target 0x80000001 stays 0x0000000080000001 instead of being
// sign-extended.
TEE_ObjectHandle widen(uint32_t handle) {
  return reinterpret_cast<TEE_ObjectHandle>(static_cast<uintptr_t>(handle));
}

// Returns `result` when it is one of `accepted` (TEE_SUCCESS always is);
// otherwise panics with it.
TEE_Result accept_or_panic(TEE_Result result, std::initializer_list<TEE_Result> accepted) {
  if (result == TEE_SUCCESS) return result;
  for (TEE_Result a : accepted) {
    if (result == a) return result;
  }
  // Nothing is returned on this path: TEE_Panic ends in `fatal` should the panic call come back.
  TEE_Panic(result);
}

}  // namespace
}  // namespace corvi_utee

using corvi_utee::accept_or_panic;
using corvi_utee::handle_value;
using corvi_utee::issue;
using corvi_utee::widen;

extern "C" {

void TEE_Panic(TEE_Result code) { corvi_utee::_utee_panic(code); }

void TEE_GenerateRandom(void* randomBuffer, size_t randomBufferLen) {
  // Null is accepted only together with length 0, and that pair still goes to the kernel. Null
  // with length 16 panics before a random call is issued.
  if (randomBuffer == nullptr && randomBufferLen != 0) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const TEE_Result result = issue(corvi_utee::RandomCall{randomBuffer, randomBufferLen});
  if (result != TEE_SUCCESS) TEE_Panic(result);
}

void TEE_CloseObject(TEE_ObjectHandle object) {
  if (object == nullptr) return;
  const TEE_Result result = issue(corvi_utee::ObjectCloseCall{handle_value(object)});
  if (result != TEE_SUCCESS) TEE_Panic(result);
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                      uint32_t flags, TEE_ObjectHandle attributes,
                                      const void* initialData, size_t initialDataLen,
                                      TEE_ObjectHandle* object) {
  // The kernel fills a 32-bit cell, while the caller's place is as wide as a pointer, so the
  // handle goes through this local and is widened afterwards.
  uint32_t cell = 0;
  const TEE_Result result = issue(corvi_utee::StorageCreateCall{
      storageID, objectID, objectIDLen, flags, handle_value(attributes), initialData, initialDataLen,
      object != nullptr ? &cell : nullptr});
  // Set before the result is judged: after an accepted failure the caller finds NULL, even if the
  // kernel put a handle into the cell.
  if (object != nullptr) *object = result == TEE_SUCCESS ? widen(cell) : nullptr;
  return accept_or_panic(result, {TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE,
                                  TEE_ERROR_ACCESS_CONFLICT, TEE_ERROR_ITEM_NOT_FOUND,
                                  TEE_ERROR_OUT_OF_MEMORY, TEE_ERROR_STORAGE_NO_SPACE});
}

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                    uint32_t flags, TEE_ObjectHandle* object) {
  uint32_t cell = 0;
  const TEE_Result result =
      issue(corvi_utee::StorageOpenCall{storageID, objectID, objectIDLen, flags, &cell});
  *object = result == TEE_SUCCESS ? widen(cell) : nullptr;
  // The list for creation less TEE_ERROR_STORAGE_NO_SPACE, which therefore panics when it comes
  // from an open.
  return accept_or_panic(result, {TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE,
                                  TEE_ERROR_ACCESS_CONFLICT, TEE_ERROR_ITEM_NOT_FOUND,
                                  TEE_ERROR_OUT_OF_MEMORY});
}

TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void* buffer, size_t size, size_t* count) {
  // A null handle is reported to the caller, not by a panic; no call is issued and `*count` keeps
  // its value.
  if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  // The cell carries the caller's old count into the call, or 0 without a place, so the kernel
  // gets a valid 64-bit cell in both cases.
  uint64_t cell = count != nullptr ? *count : 0;
  const TEE_Result result =
      issue(corvi_utee::ObjectReadCall{handle_value(object), buffer, size, &cell});
  // Copied back before the result is judged, so an accepted failure updates the count just as
  // success does.
  if (count != nullptr) *count = static_cast<size_t>(cell);
  return accept_or_panic(result, {TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE});
}

TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void* buffer, size_t size) {
  if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  // 0xFFFFFFFF is the largest length passed on; 0x100000000 is refused without a call. The cast
  // keeps the comparison in 64 bits even where size_t is narrower.
  if (static_cast<uint64_t>(size) > 0xFFFFFFFFu) return TEE_ERROR_OVERFLOW;
  const TEE_Result result = issue(corvi_utee::ObjectWriteCall{handle_value(object), buffer, size});
  return accept_or_panic(result, {TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE,
                                  TEE_ERROR_OVERFLOW, TEE_ERROR_STORAGE_NO_SPACE});
}

void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object) {
  if (object == nullptr) return;
  const TEE_Result result = issue(corvi_utee::StorageDeleteCall{handle_value(object)});
  // There is no result to hand back, so each failure of the delete has to end in a panic.
  if (result == TEE_SUCCESS) return;
  // Storage that is gone is reported with code 0, as GlobalPlatform has it.
  TEE_Panic(result == TEE_ERROR_STORAGE_NOT_AVAILABLE ? TEE_SUCCESS : result);
}

}  // extern "C"
