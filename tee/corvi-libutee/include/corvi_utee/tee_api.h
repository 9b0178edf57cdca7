// The TEE Internal API functions the trusted applications use, under their
// GlobalPlatform names and argument orders. Each is a thin wrapper around one
// TEE system call: it returns the results its GlobalPlatform function may
// return and ends the TA through TEE_Panic, with the kernel's result as the
// panic code, for any other result.
#pragma once

#include <cstddef>
#include <cstdint>

using TEE_Result = uint32_t;

// Pointer-sized handle of an open persistent object: the kernel's 32-bit
// handle value widened without sign. nullptr means no object.
using TEE_ObjectHandle = struct TEE_ObjectHandleTag*;

inline constexpr TEE_Result TEE_SUCCESS = 0x00000000;
inline constexpr TEE_Result TEE_ERROR_CORRUPT_OBJECT = 0xF0100001;
inline constexpr TEE_Result TEE_ERROR_STORAGE_NOT_AVAILABLE = 0xF0100003;
inline constexpr TEE_Result TEE_ERROR_GENERIC = 0xFFFF0000;
inline constexpr TEE_Result TEE_ERROR_ACCESS_DENIED = 0xFFFF0001;
inline constexpr TEE_Result TEE_ERROR_ACCESS_CONFLICT = 0xFFFF0003;
inline constexpr TEE_Result TEE_ERROR_BAD_PARAMETERS = 0xFFFF0006;
inline constexpr TEE_Result TEE_ERROR_ITEM_NOT_FOUND = 0xFFFF0008;
inline constexpr TEE_Result TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A;
inline constexpr TEE_Result TEE_ERROR_OUT_OF_MEMORY = 0xFFFF000C;
inline constexpr TEE_Result TEE_ERROR_OVERFLOW = 0xFFFF300F;
inline constexpr TEE_Result TEE_ERROR_STORAGE_NO_SPACE = 0xFFFF3041;

inline constexpr uint32_t TEE_STORAGE_PRIVATE = 0x00000001;

inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_READ = 0x00000001;
inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_WRITE = 0x00000002;
inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_WRITE_META = 0x00000004;
inline constexpr uint32_t TEE_DATA_FLAG_OVERWRITE = 0x00000400;

extern "C" {

// Ends the calling TA with `code`; does not return.
[[noreturn]] void TEE_Panic(TEE_Result code);

// Fills the buffer with random bytes. A null buffer with a non-zero length
// panics with TEE_ERROR_BAD_PARAMETERS.
void TEE_GenerateRandom(void* randomBuffer, size_t randomBufferLen);

// Closes an open object; a null handle does nothing.
void TEE_CloseObject(TEE_ObjectHandle object);

// Creates a persistent object (replacing one of the same id when flags hold
// TEE_DATA_FLAG_OVERWRITE). `object` may be null; otherwise it receives the
// new handle, or nullptr on failure. Returns TEE_SUCCESS,
// TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE,
// TEE_ERROR_ACCESS_CONFLICT, TEE_ERROR_ITEM_NOT_FOUND, TEE_ERROR_OUT_OF_MEMORY
// or TEE_ERROR_STORAGE_NO_SPACE.
TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                      uint32_t flags, TEE_ObjectHandle attributes,
                                      const void* initialData, size_t initialDataLen,
                                      TEE_ObjectHandle* object);

// Opens a persistent object; `object` (never null) receives the handle, or
// nullptr on failure. Returns TEE_SUCCESS, TEE_ERROR_CORRUPT_OBJECT,
// TEE_ERROR_STORAGE_NOT_AVAILABLE, TEE_ERROR_ACCESS_CONFLICT,
// TEE_ERROR_ITEM_NOT_FOUND or TEE_ERROR_OUT_OF_MEMORY.
TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                    uint32_t flags, TEE_ObjectHandle* object);

// Reads up to `size` bytes at the object's position; `count` (may be null)
// receives the number read. Returns TEE_SUCCESS, TEE_ERROR_CORRUPT_OBJECT or
// TEE_ERROR_STORAGE_NOT_AVAILABLE; TEE_ERROR_BAD_PARAMETERS for a null handle.
TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void* buffer, size_t size, size_t* count);

// Writes `size` bytes at the object's position. Returns TEE_SUCCESS,
// TEE_ERROR_CORRUPT_OBJECT, TEE_ERROR_STORAGE_NOT_AVAILABLE,
// TEE_ERROR_OVERFLOW or TEE_ERROR_STORAGE_NO_SPACE; TEE_ERROR_BAD_PARAMETERS
// for a null handle and TEE_ERROR_OVERFLOW for a size above 0xFFFFFFFF.
TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void* buffer, size_t size);

// Deletes the object and closes its handle; a null handle does nothing.
void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object);

}  // extern "C"
