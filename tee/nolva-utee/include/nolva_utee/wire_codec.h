// The field encoding of the wire records: unsigned LEB128 varints for u32
// values, enumeration indices and lengths, length-prefixed byte vectors and
// UTF-8 texts. WireWriter appends; WireReader reads from the front of a byte
// slice and never makes a buffer larger than the input that remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tee/result.h"

namespace nolva_utee {

// The error of every decoder.
enum class WireError {
  UnexpectedEnd,   // the input ends inside a value
  BadVarint,       // a varint longer than its type allows
  BadUtf8,         // a text field that is not valid UTF-8
  UnknownVariant,  // an enumeration index the enumeration does not have
};

// The fixed one-line text that programs print after their message prefix.
std::string_view to_string(WireError error);

template <class T>
using WireResult = tee_base::Result<T, WireError>;

// Appends encoded fields to a byte vector. Writes the shortest varint forms.
class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u32(uint32_t value) { varint(value); }
  void length(uint64_t count) { varint(count); }
  void bytes(std::span<const uint8_t> data);
  void text(std::string_view text);

 private:
  void varint(uint64_t value);

  std::vector<uint8_t>& out_;
};

// Reads encoded fields from the front of a byte slice that must outlive it.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> input) : input_(input) {}

  // At most 5 bytes, the fifth at most 0x0F; longer-than-needed forms are accepted.
  WireResult<uint32_t> u32();
  // At most 10 bytes, the tenth at most 0x01.
  WireResult<uint64_t> length();
  // A length, then that many bytes; the length is checked against the
  // remaining input before any buffer is made.
  WireResult<std::vector<uint8_t>> bytes();
  // As bytes(), and the content must be valid UTF-8.
  WireResult<std::string> text();

  size_t remaining() const { return input_.size() - pos_; }

 private:
  WireResult<uint64_t> varint(int max_bytes, uint8_t last_byte_max);
  WireResult<std::span<const uint8_t>> length_prefixed();

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> data);

}  // namespace nolva_utee
