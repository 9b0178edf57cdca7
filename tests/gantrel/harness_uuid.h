// The UUID of the echo TA of the gantrel system tests.
#pragma once

#include <string_view>

namespace gantrel_test {
inline constexpr std::string_view kEchoTaUuid = "9a3c2e1f-4b5d-4e6f-8a7b-1c2d3e4f5a6b";
}
