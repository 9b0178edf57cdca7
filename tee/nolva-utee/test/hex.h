// Byte strings written as hexadecimal text ("01 AC 02") in the test tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolva_utee::test_support {

// Digits pair up across spaces, so "01AC02" and "01 AC 02" both give 0x01, 0xAC, 0x02. An odd
// digit left at the end adds no byte.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Argument-dependent lookup on std::vector does not search this namespace, so a test that joins
// tables needs a using-declaration for it.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace nolva_utee::test_support
