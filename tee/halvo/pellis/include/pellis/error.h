// The error kinds of the packet library. Every operation of pellis returns
// success or exactly one of these; a kind carries nothing else (the
// operating-system error behind a failed read or write is not kept).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "tee/result.h"

namespace pellis::error {

enum class Error : std::uint8_t {
  InvalidMagic = 0,
  InvalidVersion = 1,
  CrcMismatch = 2,
  UnexpectedEof = 3,
  InvalidPacket = 4,
  WriteZero = 5,
  Interrupted = 6,
  Other = 7,
};

// The kind's fixed display text ("Invalid magic number", ...).
std::string_view to_string(Error error);

}  // namespace pellis::error

namespace pellis {

using error::Error;

template <class T>
using Result = tee_base::Result<T, Error>;

}  // namespace pellis

template <>
struct fmt::formatter<pellis::error::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(pellis::error::Error error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(pellis::error::to_string(error), ctx);
  }
};
