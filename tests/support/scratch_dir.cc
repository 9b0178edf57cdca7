/*
 * mkdtemp writes the unique name into the pattern in place, and the destructor removes that path.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace ta_test {

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Taking an error code keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ta_test
