// Error: the failure value of every TA operation, a GlobalPlatform TEE
// result code held as an unsigned 32-bit number. It is one of the 29 named
// codes or the catch-all "unknown", which carries any other number unchanged.
// Success (TEE_SUCCESS, 0) is not an Error: operations return TaResult<>.
#pragma once

#include <cstdint>

#include "tee/result.h"

namespace nolva_utee {

class Error {
 public:
  enum class Code : uint32_t {
    TEE_ERROR_CORRUPT_OBJECT = 0xF0100001,
    TEE_ERROR_CORRUPT_OBJECT_2 = 0xF0100002,
    TEE_ERROR_STORAGE_NOT_AVAILABLE = 0xF0100003,
    TEE_ERROR_STORAGE_NOT_AVAILABLE_2 = 0xF0100004,
    TEE_ERROR_GENERIC = 0xFFFF0000,
    TEE_ERROR_ACCESS_DENIED = 0xFFFF0001,
    TEE_ERROR_CANCEL = 0xFFFF0002,
    TEE_ERROR_ACCESS_CONFLICT = 0xFFFF0003,
    TEE_ERROR_EXCESS_DATA = 0xFFFF0004,
    TEE_ERROR_BAD_FORMAT = 0xFFFF0005,
    TEE_ERROR_BAD_PARAMETERS = 0xFFFF0006,
    TEE_ERROR_BAD_STATE = 0xFFFF0007,
    TEE_ERROR_ITEM_NOT_FOUND = 0xFFFF0008,
    TEE_ERROR_NOT_IMPLEMENTED = 0xFFFF0009,
    TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A,
    TEE_ERROR_NO_DATA = 0xFFFF000B,
    TEE_ERROR_OUT_OF_MEMORY = 0xFFFF000C,
    TEE_ERROR_BUSY = 0xFFFF000D,
    TEE_ERROR_COMMUNICATION = 0xFFFF000E,
    TEE_ERROR_SECURITY = 0xFFFF000F,
    TEE_ERROR_SHORT_BUFFER = 0xFFFF0010,
    TEE_ERROR_EXTERNAL_CANCEL = 0xFFFF0011,
    TEE_ERROR_OVERFLOW = 0xFFFF300F,
    TEE_ERROR_TARGET_DEAD = 0xFFFF3024,
    TEE_ERROR_STORAGE_NO_SPACE = 0xFFFF3041,
    TEE_ERROR_MAC_INVALID = 0xFFFF3071,
    TEE_ERROR_SIGNATURE_INVALID = 0xFFFF3072,
    TEE_ERROR_TIME_NOT_SET = 0xFFFF5000,
    TEE_ERROR_TIME_NEEDS_RESET = 0xFFFF5001,
  };

  // True when value is one of the 29 named codes.
  static constexpr bool is_named(uint32_t value) {
    switch (value) {
      case 0xFFFF300F: case 0xFFFF3024: case 0xFFFF3041: case 0xFFFF3071:
      case 0xFFFF3072: case 0xFFFF5000: case 0xFFFF5001:
        return true;
      default:
        return (value >= 0xF0100001 && value <= 0xF0100004) ||
               (value >= 0xFFFF0000 && value <= 0xFFFF0011);
    }
  }

  constexpr Error(Code code) : code_(static_cast<uint32_t>(code)), unknown_(false) {}  // NOLINT

  // The named code when value is one of the 29, else the catch-all carrying
  // value (0 included). code() of the result is always value itself.
  static constexpr Error from_code(uint32_t value) {
    return is_named(value) ? Error(static_cast<Code>(value)) : unknown(value);
  }

  // The catch-all carrying value as it is (meant for values outside the 29).
  static constexpr Error unknown(uint32_t value) { return Error(value, true); }

  constexpr bool is_unknown() const { return unknown_; }
  // The number for the wire: the named code's value or the carried value.
  constexpr uint32_t code() const { return code_; }

  constexpr bool operator==(const Error&) const = default;

 private:
  constexpr Error(uint32_t value, bool unknown) : code_(value), unknown_(unknown) {}

  uint32_t code_;
  bool unknown_;
};

// Success (with a value, for the TAs' own operations) or an Error: the
// result of every TA operation, from a command down to its key store.
template <class T = void>
using TaResult = tee_base::Result<T, Error>;

// The status of an answer: 0 for success, else the error's code.
inline uint32_t status_of(const TaResult<>& result) { return result ? 0 : result.error().code(); }

}  // namespace nolva_utee
