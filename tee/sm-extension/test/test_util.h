// Small helpers shared by the SM extension's tests: hex text, seeded
// random inputs (the seed is printed by the test that fails, so a
// differential case can be replayed) and the library's objects held for a
// scope.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sm_test {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(const unsigned char* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

inline Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes random_bytes(std::mt19937& rng, size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Cuts [0, size) into consecutive random pieces (some of them empty).
inline std::vector<size_t> random_split(std::mt19937& rng, size_t size) {
  std::vector<size_t> pieces;
  size_t left = size;
  while (left > 0) {
    size_t piece = std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 150))(rng);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

// One of the library's objects, set up by its init function and released
// by its free function on scope exit.
template <typename T, void (*Init)(T*), void (*Free)(T*)>
struct Scoped {
  Scoped() { Init(&v); }
  ~Scoped() { Free(&v); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  T* get() { return &v; }
  T v;
};

// The init of a structure that its holder clears to zero (no init function).
template <typename T>
void clear(T* object) {
  std::memset(object, 0, sizeof *object);
}

}  // namespace sm_test
