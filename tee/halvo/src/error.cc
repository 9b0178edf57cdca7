/*
 * Turns a HalvoError into display text or into an IoError, choosing by its kind. The display text
 * gets a prefix naming the kind, while the converted error carries the bare text and expresses the
 * kind as an IoErrorKind. The Io kind draws on io_ instead of text_ in both.
 */
#include "halvo/error.h"

#include <fmt/format.h>

namespace halvo::error {

std::string HalvoError::to_string() const {
  switch (kind_) {
    case Kind::Connection: return fmt::format("Connection error: {}", text_);
    case Kind::Transport: return fmt::format("Transport error: {}", text_);
    case Kind::Config: return fmt::format("Config error: {}", text_);
    case Kind::Io: return fmt::format("IO error: {}", io_->to_string());
    case Kind::Other: return fmt::format("Error: {}", text_);
  }
  return fmt::format("Error: {}", text_);
}

tee_base::IoError HalvoError::to_io_error() const {
  using tee_base::IoErrorKind;
  switch (kind_) {
    case Kind::Connection: return tee_base::IoError::with_message(IoErrorKind::ConnectionRefused, text_);
    case Kind::Transport: return tee_base::IoError::with_message(IoErrorKind::InvalidData, text_);
    case Kind::Config: return tee_base::IoError::with_message(IoErrorKind::InvalidInput, text_);
    // Returns a copy of the carried error, so its own kind survives the conversion.
    case Kind::Io: return *io_;
    case Kind::Other: return tee_base::IoError::with_message(IoErrorKind::Other, text_);
  }
  // Reached only if kind_ holds none of the values above.
  return tee_base::IoError::with_message(IoErrorKind::Other, text_);
}

}  // namespace halvo::error
