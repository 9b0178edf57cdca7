// The frame on a TA's request socket, the same in both directions: the
// record's byte count as an unsigned 32-bit little-endian number, then the
// encoded record. Each connection carries one frame each way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolva_utee/unix_socket.h"

namespace nolva_utee {

// The largest request a TA accepts; a longer announced length is refused
// before any buffer is made.
inline constexpr uint32_t MAX_REQUEST_LEN = 16 * 1024 * 1024;

// Reads one frame's length and, if it is at most max_len, its record bytes.
tee_base::IoResult<std::vector<uint8_t>> read_frame(UnixStream& stream, uint32_t max_len);

// Writes the length and the record in one buffer, whole.
tee_base::IoResult<void> write_frame(UnixStream& stream, std::span<const uint8_t> record);

}  // namespace nolva_utee
