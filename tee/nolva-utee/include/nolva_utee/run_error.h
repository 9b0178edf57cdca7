// RunError: why a TA's serve loop ended. It holds the failing layer's own
// error unchanged, and its text is that error's text.
#pragma once

#include <string>
#include <variant>

#include "nolva_utee/channel.h"
#include "nolva_utee/wire_codec.h"
#include "tee/io_error.h"

namespace nolva_utee {

class RunError {
 public:
  using Cause = std::variant<tee_base::IoError, WireError, channel::ChannelError>;

  RunError(tee_base::IoError error) : cause_(std::move(error)) {}        // NOLINT: implicit by design
  RunError(WireError error) : cause_(error) {}                      // NOLINT
  RunError(channel::ChannelError error) : cause_(error) {}          // NOLINT

  const Cause& cause() const { return cause_; }
  std::string to_string() const;

  bool operator==(const RunError&) const = default;

 private:
  Cause cause_;
};

}  // namespace nolva_utee
