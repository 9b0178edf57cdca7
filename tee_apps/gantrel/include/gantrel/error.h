// The general error value of gantrel: the error of the layer that failed (an
// I/O error, a TLS library error or a wire decoding error), held without
// added text. It prints as that error's own text.
#pragma once

#include <string>
#include <variant>

#include "nolva_utee/wire.h"
#include "tee/io_error.h"
#include "tee/result.h"

namespace gantrel {

// A negative mbedtls error code.
struct TlsError {
  int code;
  bool operator==(const TlsError&) const = default;
};

// "<library description> (mbedtls error -0xNNNN)".
std::string tls_error_text(int code);

class GantrelError {
 public:
  GantrelError(tee_base::IoError error) : cause_(std::move(error)) {}  // NOLINT: implicit by design
  GantrelError(TlsError error) : cause_(error) {}                         // NOLINT
  GantrelError(nolva_utee::WireError error) : cause_(error) {}            // NOLINT

  using Cause = std::variant<tee_base::IoError, TlsError, nolva_utee::WireError>;
  const Cause& cause() const { return cause_; }
  std::string to_string() const;

 private:
  Cause cause_;
};

template <class T>
using Result = tee_base::Result<T, GantrelError>;

// A server runs until its set-up fails and ends with that error; one
// connection it cannot serve never ends it.
using ServerEnd = GantrelError;

}  // namespace gantrel
