/*
 * Moves one length-prefixed record over a connected stream. read_frame checks the announced length
 * against the caller's limit before it allocates, then reads exactly that many bytes. write_frame
 * joins prefix and record so that one write_all sends both.
 */
#include "nolva_utee/ta_socket_frame.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace nolva_utee {

tee_base::IoResult<std::vector<uint8_t>> read_frame(UnixStream& stream, uint32_t max_len) {
  std::array<uint8_t, 4> prefix{};
  TEE_TRY(stream.read_exact(prefix));
  // Little-endian: the bytes 2C 01 00 00 give 0x2C + 1 * 256 = 300.
  const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                          static_cast<uint32_t>(prefix[2]) << 16 |
                          static_cast<uint32_t>(prefix[3]) << 24;
  if (length > max_len) {
    return tee_base::err(tee_base::IoError::with_message(
        tee_base::IoErrorKind::InvalidData,
        fmt::format("request length {} exceeds the limit of {} bytes", length, max_len)));
  }
  // A length of 0 is valid: read_exact returns at once and the record is empty.
  std::vector<uint8_t> record(length);
  TEE_TRY(stream.read_exact(record));
  return record;
}

tee_base::IoResult<void> write_frame(UnixStream& stream, std::span<const uint8_t> record) {
  if (record.size() > std::numeric_limits<uint32_t>::max()) {
    return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::InvalidInput,
                                               "answer too long for its frame"));
  }
  const auto length = static_cast<uint32_t>(record.size());
  std::vector<uint8_t> frame;
  frame.reserve(4 + record.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), record.begin(), record.end());
  return stream.write_all(frame);
}

}  // namespace nolva_utee
