// HalvoError: the error of the secure-channel library, one of five kinds
// with fixed display texts, and its conversion to an I/O error for callers
// that speak only I/O errors.
#pragma once

#include <optional>
#include <string>

#include "tee/io_error.h"
#include "tee/result.h"

namespace halvo::error {

class HalvoError {
 public:
  enum class Kind { Connection, Transport, Config, Io, Other };

  static HalvoError connection(std::string text) { return {Kind::Connection, std::move(text), {}}; }
  static HalvoError transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static HalvoError config(std::string text) { return {Kind::Config, std::move(text), {}}; }
  static HalvoError io(tee_base::IoError error) { return {Kind::Io, {}, std::move(error)}; }
  static HalvoError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The carried text; empty for Io.
  const std::string& text() const { return text_; }
  // The carried I/O error; only for Io.
  const std::optional<tee_base::IoError>& io_error() const { return io_; }

  // "Connection error: {}", "Transport error: {}", "Config error: {}",
  // "IO error: {}" or "Error: {}", the braces holding the carried text or the
  // I/O error's text.
  std::string to_string() const;

  // Connection -> connection refused, Transport -> invalid data, Config ->
  // invalid input, Other -> other, each with the bare carried text; Io gives
  // the carried I/O error itself.
  tee_base::IoError to_io_error() const;

  bool operator==(const HalvoError&) const = default;

 private:
  HalvoError(Kind kind, std::string text, std::optional<tee_base::IoError> io)
      : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  std::optional<tee_base::IoError> io_;
};

template <class T>
using Result = tee_base::Result<T, HalvoError>;

}  // namespace halvo::error

namespace halvo {
using error::HalvoError;
}  // namespace halvo
