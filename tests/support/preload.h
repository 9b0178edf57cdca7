// The LD_PRELOAD list for a program under test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ta_test {

// The sanitizer runtime (`runtime`, empty without one) must come first in
// LD_PRELOAD, before the libraries a test preloads.
inline std::string preload_list(std::string_view runtime, const std::vector<std::string>& libraries) {
  std::string list(runtime);
  for (const auto& library : libraries) list += (list.empty() ? "" : ":") + library;
  return list;
}

}  // namespace ta_test
