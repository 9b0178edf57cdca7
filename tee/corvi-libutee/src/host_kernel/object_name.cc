/*
 * Maps an object id to a file name without keeping state, hex-encoding either the id itself or its
 * digest through one helper.
 */
#include "host_kernel/object_name.h"

#include <openssl/evp.h>

#include <array>
#include <cassert>

namespace corvi_utee::host {
namespace {

void append_hex(std::string& out, std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    // High nibble first, so 0x3a appends "3" then "a", and 0x05 keeps its leading zero.
    out += kDigits[v >> 4];
    out += kDigits[v & 0xf];
  }
}

}  // namespace

std::string object_file_name(std::span<const std::byte> object_id) {
  std::string name;
  // An empty id also takes this branch and becomes just "x".
  if (object_id.size() <= kMaxHexIdLength) {
    name.push_back('x');
    append_hex(name, object_id);
    return name;
  }
  std::array<std::byte, 32> digest{};
  unsigned digest_length = 0;
  const int ok = EVP_Digest(object_id.data(), object_id.size(),
                            reinterpret_cast<unsigned char*>(digest.data()), &digest_length,
                            EVP_sha256(), nullptr);
  assert(ok == 1 && digest_length == digest.size());
  (void)ok;
  // A 32-byte id equal to this digest would otherwise get the same name.
  name.push_back('h');
  append_hex(name, digest);
  return name;
}

}  // namespace corvi_utee::host
