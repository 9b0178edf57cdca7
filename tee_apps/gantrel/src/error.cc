/*
 * Turns each kind of error a GantrelError can hold into text, with TLS codes described by mbedtls.
 */
#include "gantrel/error.h"

#include <mbedtls/error.h>

#include <fmt/format.h>

namespace gantrel {

std::string tls_error_text(int code) {
  char description[128];
  mbedtls_strerror(code, description, sizeof description);
  // Hex formatting needs the magnitude, with the sign printed separately: -80 becomes 80 and
  // prints as -0x0050.
  unsigned magnitude = code < 0 ? static_cast<unsigned>(-code) : static_cast<unsigned>(code);
  return fmt::format("{} (mbedtls error {}0x{:04X})", description, code < 0 ? "-" : "", magnitude);
}

std::string GantrelError::to_string() const {
  struct Text {
    std::string operator()(const tee_base::IoError& e) const { return e.to_string(); }
    std::string operator()(TlsError e) const { return tls_error_text(e.code); }
    std::string operator()(nolva_utee::WireError e) const {
      return std::string(nolva_utee::to_string(e));
    }
  };
  return std::visit(Text{}, cause_);
}

}  // namespace gantrel
