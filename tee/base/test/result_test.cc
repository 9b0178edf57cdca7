#include "tee/result.h"

#include <string>

#include <gtest/gtest.h>

namespace {

tee_base::Result<int, std::string> half(int n) {
  if (n % 2 != 0) return tee_base::err(std::string("odd"));
  return n / 2;
}

tee_base::Result<int, std::string> quarter(int n) {
  TEE_TRY_ASSIGN(int h, half(n));
  TEE_TRY_ASSIGN(int q, half(h));
  return q;
}

tee_base::Result<void, std::string> check_even(int n) {
  TEE_TRY(half(n));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error(), "odd");
}

TEST(Result, SameValueAndErrorTypes) {
  tee_base::Result<std::string, std::string> ok = std::string("v");
  tee_base::Result<std::string, std::string> bad = tee_base::err(std::string("e"));
  EXPECT_EQ(ok.value(), "v");
  EXPECT_EQ(bad.error(), "e");
}

}  // namespace
