// Feeds arbitrary bytes to Pellis::recv_message as the peer's stream. The
// first byte picks acknowledgements on or off and how the stream hands out
// its bytes (all at once, or in small reads), the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pellis/transport.h"

namespace {

class ByteStream final : public pellis::io::Stream {
 public:
  ByteStream(const std::uint8_t* data, std::size_t size, std::size_t max_read)
      : data_(data), size_(size), max_read_(max_read) {}

  tee_base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min({buffer.size(), size_ - pos_, max_read_});
    if (n > 0) std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  // Acknowledgements go nowhere.
  tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override { return data.size(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ack = (data[0] & 1) != 0;
  const std::size_t max_read = (data[0] & 2) != 0 ? 1 + (data[0] >> 4) : SIZE_MAX;
  pellis::Pellis pellis(std::make_unique<ByteStream>(data + 1, size - 1, max_read), 496, ack);
  // Every message until the bytes run out or one fails.
  for (;;) {
    auto message = pellis.recv_message();
    if (!message) break;
    if (message->size() > pellis::transport::MAX_MESSAGE_LEN) __builtin_trap();
  }
  return 0;
}
