// The TLS pre-shared key: the SM3 digest of PSK_TEXT_1, PSK_IDENTITY and
// PSK_TEXT_3, hashed in this order. It is a secret: it goes into the TLS
// configuration and nowhere else, and is never printed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "gantrel/constants.h"
#include "gantrel/error.h"

namespace gantrel {

using Psk = std::array<uint8_t, kPskSize>;

// The key of this build's three texts, or the TLS library's error.
Result<Psk> generate_psk();

// The same derivation over any three texts (a CA built with other settings).
Result<Psk> derive_psk(std::string_view text_1, std::string_view identity, std::string_view text_3);

}  // namespace gantrel
