// Ownership of an open persistent object for the trusted applications.
#pragma once

#include <cstdint>
#include <utility>

#include "corvi_utee/tee_api.h"

namespace corvi_utee {

// Flags for an object the TA reads and writes as one whole record: creating
// it again under the same id replaces the old one.
inline constexpr uint32_t kWholeRecordCreateFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE |
                                                    TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_OVERWRITE;

// Closes an open object with TEE_CloseObject when it goes out of scope,
// unless release() handed it on (to TEE_CloseAndDeletePersistentObject, say).
class ObjectHandle {
 public:
  ObjectHandle() = default;
  explicit ObjectHandle(TEE_ObjectHandle object) : object_(object) {}
  ObjectHandle(ObjectHandle&& other) noexcept : object_(other.release()) {}
  ObjectHandle& operator=(ObjectHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ~ObjectHandle() { reset(); }

  TEE_ObjectHandle get() const { return object_; }

  // Gives up ownership without closing.
  TEE_ObjectHandle release() { return std::exchange(object_, nullptr); }
  // Closes the object now (if any) and owns `object` instead.
  void reset(TEE_ObjectHandle object = nullptr) { TEE_CloseObject(std::exchange(object_, object)); }

 private:
  TEE_ObjectHandle object_ = nullptr;
};

}  // namespace corvi_utee
