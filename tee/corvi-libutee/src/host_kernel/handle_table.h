// Open objects by handle: handles are small numbers from 1 up (0 is no
// object), the lowest free one first. Not synchronised: the owner locks.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace corvi_utee::host {

template <class T>
class HandleTable {
 public:
  // Returns the new handle, or nullopt when every 32-bit handle is taken.
  std::optional<uint32_t> insert(T value) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) {
        slots_[i] = std::move(value);
        return static_cast<uint32_t>(i + 1);
      }
    }
    if (slots_.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
    slots_.emplace_back(std::move(value));
    return static_cast<uint32_t>(slots_.size());
  }

  // The entry of an open handle, or null.
  T* find(uintptr_t handle) {
    if (handle == 0 || handle > slots_.size()) return nullptr;
    auto& slot = slots_[handle - 1];
    return slot ? &*slot : nullptr;
  }

  bool erase(uintptr_t handle) {
    if (find(handle) == nullptr) return false;
    slots_[handle - 1].reset();
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
    return true;
  }

 private:
  std::vector<std::optional<T>> slots_;
};

}  // namespace corvi_utee::host
