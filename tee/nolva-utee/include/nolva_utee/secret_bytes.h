// Bytes that held a key, a box key or an auth value, wiped with
// mbedtls_platform_zeroize when they are done with: when they go out of
// scope or are assigned over. Header-only; a TA that uses it links mbedtls.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <mbedtls/platform_util.h>

namespace nolva_utee {

inline void wipe(std::span<uint8_t> bytes) { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }

class SecretBytes : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  // Takes the buffer over; nothing is copied.
  SecretBytes(std::vector<uint8_t>&& bytes) noexcept : std::vector<uint8_t>(std::move(bytes)) {}  // NOLINT
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe_now();
      std::vector<uint8_t>::operator=(other);
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe_now();
      std::vector<uint8_t>::operator=(std::move(other));
    }
    return *this;
  }
  ~SecretBytes() { wipe_now(); }

  void wipe_now() { wipe(*this); }
};

}  // namespace nolva_utee
