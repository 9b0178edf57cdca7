#include "nolva_utee/ta_socket_frame.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace nolva_utee {

std::span<uint8_t> FrameAssembler::room() {
  if (!length_) return std::span(prefix_).subspan(prefix_filled_);
  if (record_.size() == filled_) record_.resize(std::min<size_t>(*length_, filled_ + kGrowth));
  return std::span(record_).subspan(filled_);
}

tee_base::IoResult<void> FrameAssembler::commit(size_t n) {
  if (n == 0) {
    return tee_base::err(
        tee_base::IoError::with_message(tee_base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  if (length_) {
    filled_ += n;
    return {};
  }
  prefix_filled_ += n;
  if (prefix_filled_ < prefix_.size()) return {};
  const uint32_t length = static_cast<uint32_t>(prefix_[0]) | static_cast<uint32_t>(prefix_[1]) << 8 |
                          static_cast<uint32_t>(prefix_[2]) << 16 | static_cast<uint32_t>(prefix_[3]) << 24;
  if (length > max_len_) {
    return tee_base::err(tee_base::IoError::with_message(
        tee_base::IoErrorKind::InvalidData,
        fmt::format("request length {} exceeds the limit of {} bytes", length, max_len_)));
  }
  length_ = length;
  return {};
}

tee_base::IoResult<std::vector<uint8_t>> read_frame(UnixStream& stream, uint32_t max_len) {
  FrameAssembler frame(max_len);
  while (!frame.complete()) {
    TEE_TRY_ASSIGN(const size_t n, stream.read_some(frame.room()));
    TEE_TRY(frame.commit(n));
  }
  return frame.take_record();
}

tee_base::IoResult<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> record) {
  if (record.size() > std::numeric_limits<uint32_t>::max()) {
    return tee_base::err(tee_base::IoError::with_message(tee_base::IoErrorKind::InvalidInput,
                                               "answer too long for its frame"));
  }
  const auto length = static_cast<uint32_t>(record.size());
  std::vector<uint8_t> frame;
  frame.reserve(4 + record.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), record.begin(), record.end());
  return frame;
}

tee_base::IoResult<void> write_frame(UnixStream& stream, std::span<const uint8_t> record) {
  TEE_TRY_ASSIGN(const std::vector<uint8_t> frame, encode_frame(record));
  return stream.write_all(frame);
}

}  // namespace nolva_utee
