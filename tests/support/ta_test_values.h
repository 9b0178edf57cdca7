// Byte strings and TEE result codes as the TA tests write them. The codes are
// spelled out here rather than taken from the TAs' headers, so that a wrong
// constant there shows as a failing test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ta_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

namespace tee_results {
inline constexpr uint32_t kGeneric = 0xFFFF0000;
inline constexpr uint32_t kAccessDenied = 0xFFFF0001;
inline constexpr uint32_t kBadParameters = 0xFFFF0006;
inline constexpr uint32_t kItemNotFound = 0xFFFF0008;
inline constexpr uint32_t kNotSupported = 0xFFFF000A;
inline constexpr uint32_t kOutOfMemory = 0xFFFF000C;
inline constexpr uint32_t kBusy = 0xFFFF000D;
inline constexpr uint32_t kNoSpace = 0xFFFF3041;
inline constexpr uint32_t kCorruptObject = 0xF0100001;
inline constexpr uint32_t kStorageNotAvailable = 0xF0100003;
}  // namespace tee_results

}  // namespace ta_test
