// The file name under which the host kernel keeps an object: ids of up to
// kMaxHexIdLength bytes become "x" and their bytes in lower-case hex, longer
// ids "h" and the SHA-256 digest of their bytes in lower-case hex. Either
// name holds only [0-9a-fhx], so no id can name a file outside the TA's
// folder, and the two prefixes keep the forms apart.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace corvi_utee::host {

inline constexpr size_t kMaxHexIdLength = 100;  // 201-character names, below NAME_MAX

std::string object_file_name(std::span<const std::byte> object_id);

}  // namespace corvi_utee::host
