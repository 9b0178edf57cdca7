/*
 * Implements the varint, byte and text fields of the wire records. Writing and reading rest on one
 * varint routine each, with lengths, byte vectors and texts built on top. Reading only moves pos_
 * forward, even when a field then proves bad, so a reader is not rewound after an error.
 */
#include "nolva_utee/wire_codec.h"

namespace nolva_utee {

std::string_view to_string(WireError error) {
  switch (error) {
    case WireError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case WireError::BadVarint: return "Found a varint that did not terminate within its maximum length";
    case WireError::BadUtf8: return "Tried to parse invalid utf-8";
    case WireError::UnknownVariant: return "Deserialization error: unknown enumeration variant index";
  }
  return "Deserialization error: unknown wire error";
}

// The low seven bits go first, with bit 7 set while more follow: 300 becomes AC 02. Zero takes one
// byte, 00.
void WireWriter::varint(uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(value));
}

void WireWriter::bytes(std::span<const uint8_t> data) {
  length(data.size());
  out_.insert(out_.end(), data.begin(), data.end());
}

void WireWriter::text(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  bytes({data, text.size()});
}

WireResult<uint64_t> WireReader::varint(int max_bytes, uint8_t last_byte_max) {
  uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == input_.size()) return tee_base::err(WireError::UnexpectedEnd);
    const uint8_t byte = input_[pos_++];
    // Four bytes carry 28 bits, leaving 4 of a u32 for the fifth, hence 0x0F; nine carry 63,
    // leaving one of a u64 for the tenth, hence 0x01. Both limits also refuse a set continuation
    // bit.
    if (i == max_bytes - 1 && byte > last_byte_max) return tee_base::err(WireError::BadVarint);
    // AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // Unreachable: the last byte allowed has bit 7 clear.
  return tee_base::err(WireError::BadVarint);
}

WireResult<uint32_t> WireReader::u32() {
  TEE_TRY_ASSIGN(uint64_t value, varint(5, 0x0F));
  return static_cast<uint32_t>(value);
}

WireResult<uint64_t> WireReader::length() { return varint(10, 0x01); }

WireResult<std::span<const uint8_t>> WireReader::length_prefixed() {
  TEE_TRY_ASSIGN(uint64_t count, length());
  // Comparing with remaining() instead of adding count to pos_ cannot wrap for a count near 2^64,
  // and it makes the size_t cast below lossless.
  if (count > remaining()) return tee_base::err(WireError::UnexpectedEnd);
  auto data = input_.subspan(pos_, static_cast<size_t>(count));
  pos_ += data.size();
  return data;
}

WireResult<std::vector<uint8_t>> WireReader::bytes() {
  TEE_TRY_ASSIGN(auto data, length_prefixed());
  return std::vector<uint8_t>(data.begin(), data.end());
}

WireResult<std::string> WireReader::text() {
  TEE_TRY_ASSIGN(auto data, length_prefixed());
  if (!is_valid_utf8(data)) return tee_base::err(WireError::BadUtf8);
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

bool is_valid_utf8(std::span<const uint8_t> data) {
  size_t i = 0;
  const size_t n = data.size();
  // The test of at against n makes a sequence cut off by the end invalid instead of reading beyond
  // it.
  auto continuation = [&](size_t at, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return at < n && data[at] >= lo && data[at] <= hi;
  };
  while (i < n) {
    const uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // E0 excludes overlong forms, ED excludes the surrogates.
      const uint8_t lo = lead == 0xE0 ? 0xA0 : 0x80;
      const uint8_t hi = lead == 0xED ? 0x9F : 0xBF;
      if (!continuation(i + 1, lo, hi) || !continuation(i + 2)) return false;
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      // F0 excludes overlong forms, F4 everything above U+10FFFF.
      const uint8_t lo = lead == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = lead == 0xF4 ? 0x8F : 0xBF;
      if (!continuation(i + 1, lo, hi) || !continuation(i + 2) || !continuation(i + 3)) return false;
      i += 4;
    } else {
      // Bytes 80 to C1 and F5 to FF end here: continuation bytes without a lead, the leads C0 and
      // C1 that begin only overlong forms, and values UTF-8 does not use.
      return false;
    }
  }
  return true;
}

}  // namespace nolva_utee
