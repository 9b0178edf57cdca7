// The frame on a TA's request socket, the same in both directions: the
// record's byte count as an unsigned 32-bit little-endian number, then the
// encoded record. Each connection carries one frame each way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nolva_utee/unix_socket.h"

namespace nolva_utee {

// The largest request a TA accepts; a longer announced length is refused
// before any buffer is made.
inline constexpr uint32_t MAX_REQUEST_LEN = 16 * 1024 * 1024;

// Gathers one frame from bytes as they arrive. The record's buffer grows
// with the bytes received, never ahead of them to the announced length.
class FrameAssembler {
 public:
  explicit FrameAssembler(uint32_t max_len) : max_len_(max_len) {}

  // Where the next bytes read go; it never reaches past the frame's end.
  std::span<uint8_t> room();
  // n bytes were put into room(); 0 is the end of the stream, which fails
  // with "failed to fill whole buffer" (room() is never empty before the
  // frame is complete). Fails once the announced length is above the bound,
  // before any buffer for it is made.
  tee_base::IoResult<void> commit(size_t n);
  bool complete() const { return length_ && filled_ == *length_; }
  // The record of a complete frame.
  std::vector<uint8_t> take_record() { return std::move(record_); }

 private:
  static constexpr size_t kGrowth = 64 * 1024;

  uint32_t max_len_;
  std::array<uint8_t, 4> prefix_{};
  size_t prefix_filled_ = 0;
  std::optional<uint32_t> length_;
  std::vector<uint8_t> record_;
  size_t filled_ = 0;
};

// Reads one frame's length and, if it is at most max_len, its record bytes.
tee_base::IoResult<std::vector<uint8_t>> read_frame(UnixStream& stream, uint32_t max_len);

// The length and the record in one buffer; a record too long for the
// length field is refused.
tee_base::IoResult<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> record);

// Writes encode_frame(record), whole.
tee_base::IoResult<void> write_frame(UnixStream& stream, std::span<const uint8_t> record);

}  // namespace nolva_utee
