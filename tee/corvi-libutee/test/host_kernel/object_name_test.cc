/*
 * Checks how an object id becomes a file name: "x" with the id's bytes in hex up to 100 bytes, "h"
 * with a digest beyond that.
 */
#include "host_kernel/object_name.h"

#include <gtest/gtest.h>

#include <string>

namespace corvi_utee::host {
namespace {

std::string name_of(const std::string& id) {
  return object_file_name(std::as_bytes(std::span(id.data(), id.size())));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ObjectFileName, HexUpToTheLimitThenDigest) {
  // An id of 100 bytes gives a name of 201 characters, while 101 bytes give 65, so names stay
  // short however long the id is.
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"", "x"},
      {"ab", "x6162"},
      {std::string("a\0/", 3), "x61002f"},
      {"../", "x2e2e2f"},
      {std::string(100, 'a'), std::string("x").append(repeat("61", 100))},
      {std::string(101, 'a'), "h9d0793397991b57a99a07c6e6b4a92bab68dbf605345cd0b87f385a448a726bc"},
      {std::string(10240, 'x'), "h04f8f86af2cd14ffe9bbe8da1518ce9c980ae13fba87feb386b103544e9c4c6b"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.id), c.name) << c.id.size() << " bytes";
}

}  // namespace
}  // namespace corvi_utee::host
