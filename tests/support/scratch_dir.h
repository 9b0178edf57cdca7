// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

namespace ta_test {

// A fresh folder under /tmp (short, so socket paths in it fit), removed
// with everything in it on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tee-test");
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace ta_test
