#include "nolva_utee/error.h"

#include <set>

#include <gtest/gtest.h>

namespace nolva_utee {
namespace {

using C = Error::Code;

// The 29 named codes with their values, as the GlobalPlatform API numbers them.
constexpr std::pair<uint32_t, C> kNamed[] = {
    {0xF0100001, C::TEE_ERROR_CORRUPT_OBJECT},
    {0xF0100002, C::TEE_ERROR_CORRUPT_OBJECT_2},
    {0xF0100003, C::TEE_ERROR_STORAGE_NOT_AVAILABLE},
    {0xF0100004, C::TEE_ERROR_STORAGE_NOT_AVAILABLE_2},
    {0xFFFF0000, C::TEE_ERROR_GENERIC},
    {0xFFFF0001, C::TEE_ERROR_ACCESS_DENIED},
    {0xFFFF0002, C::TEE_ERROR_CANCEL},
    {0xFFFF0003, C::TEE_ERROR_ACCESS_CONFLICT},
    {0xFFFF0004, C::TEE_ERROR_EXCESS_DATA},
    {0xFFFF0005, C::TEE_ERROR_BAD_FORMAT},
    {0xFFFF0006, C::TEE_ERROR_BAD_PARAMETERS},
    {0xFFFF0007, C::TEE_ERROR_BAD_STATE},
    {0xFFFF0008, C::TEE_ERROR_ITEM_NOT_FOUND},
    {0xFFFF0009, C::TEE_ERROR_NOT_IMPLEMENTED},
    {0xFFFF000A, C::TEE_ERROR_NOT_SUPPORTED},
    {0xFFFF000B, C::TEE_ERROR_NO_DATA},
    {0xFFFF000C, C::TEE_ERROR_OUT_OF_MEMORY},
    {0xFFFF000D, C::TEE_ERROR_BUSY},
    {0xFFFF000E, C::TEE_ERROR_COMMUNICATION},
    {0xFFFF000F, C::TEE_ERROR_SECURITY},
    {0xFFFF0010, C::TEE_ERROR_SHORT_BUFFER},
    {0xFFFF0011, C::TEE_ERROR_EXTERNAL_CANCEL},
    {0xFFFF300F, C::TEE_ERROR_OVERFLOW},
    {0xFFFF3024, C::TEE_ERROR_TARGET_DEAD},
    {0xFFFF3041, C::TEE_ERROR_STORAGE_NO_SPACE},
    {0xFFFF3071, C::TEE_ERROR_MAC_INVALID},
    {0xFFFF3072, C::TEE_ERROR_SIGNATURE_INVALID},
    {0xFFFF5000, C::TEE_ERROR_TIME_NOT_SET},
    {0xFFFF5001, C::TEE_ERROR_TIME_NEEDS_RESET},
};

// Three views must agree: equality with the Error built from the enumerator, the unknown flag and
// the number given back.
TEST(Error, EachNamedCodeConvertsToItsName) {
  for (auto [value, code] : kNamed) {
    const Error e = Error::from_code(value);
    EXPECT_EQ(e, Error(code)) << std::hex << value;
    EXPECT_FALSE(e.is_unknown()) << std::hex << value;
    EXPECT_EQ(e.code(), value);
  }
}

// Every neighbour of a named code that is not itself named, and a few
// others, is the catch-all carrying the number unchanged.
TEST(Error, EveryOtherNumberIsTheCatchAll) {
  std::set<uint32_t> named;
  for (auto [value, code] : kNamed) named.insert(value);
  // The set drops repeats: 0xF0100005 is listed here and found again below as the neighbour of
  // 0xF0100004.
  std::set<uint32_t> others = {0, 1, 0x7FFFFFFF, 0xF0100000, 0xF0100005, 0xFFFF0012, 0xFFFF5002,
                               0xFFFFFFFF};
  for (uint32_t value : named) {
    // 0xFFFF3071 adds 0xFFFF3070 but not 0xFFFF3072, which is named. The named values stay clear
    // of 0 and 0xFFFFFFFF, so neither step wraps.
    for (uint32_t near : {value - 1, value + 1}) {
      if (!named.contains(near)) others.insert(near);
    }
  }
  for (uint32_t value : others) {
    const Error e = Error::from_code(value);
    EXPECT_TRUE(e.is_unknown()) << std::hex << value;
    EXPECT_EQ(e, Error::unknown(value)) << std::hex << value;
    EXPECT_EQ(e.code(), value);
  }
}

TEST(Error, StatusOfAResult) {
  struct Case {
    TaResult<> result;
    uint32_t status;
  };
  const Case cases[] = {
      {TaResult<>(), 0},
      {tee_base::err(Error::unknown(0)), 0},
      {tee_base::err(Error::from_code(0xFFFF0012)), 0xFFFF0012},
      {tee_base::err(Error(C::TEE_ERROR_OVERFLOW)), 0xFFFF300F},
      {tee_base::err(Error(C::TEE_ERROR_ITEM_NOT_FOUND)), 0xFFFF0008},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.result), c.status);
}

}  // namespace
}  // namespace nolva_utee
