// Which files and folders the object store syncs, and in what order: every
// fsync of this test program is recorded by the path of its descriptor.
#include "host_kernel/object_store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "corvi_utee/tee_api.h"
#include "scratch_dir.h"

namespace {

std::mutex synced_mutex;
bool recording = false;
std::vector<std::string> synced;

std::string fd_path(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  {
    const std::lock_guard lock(synced_mutex);
    if (recording) synced.push_back(fd_path(fd));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace corvi_utee::host {
namespace {

namespace fs = std::filesystem;

class ObjectStoreSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(scratch_.path());
  }

  // The paths synced while `step` runs; a temporary file shows as "<temp>".
  template <class Step>
  std::vector<std::string> synced_by(Step step) {
    {
      const std::lock_guard lock(synced_mutex);
      synced.clear();
      recording = true;
    }
    step();
    const std::lock_guard lock(synced_mutex);
    recording = false;
    std::vector<std::string> out;
    for (const std::string& p : synced) {
      const std::string name = fs::path(p).filename();
      out.push_back(name.starts_with("tmp-") ? "<temp>" : p);
    }
    return out;
  }

  ta_test::ScratchDir scratch_{"corvi-object-store"};
  std::string dir_;
};

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST_F(ObjectStoreSyncTest, EveryChangeIsSyncedBeforeItIsReported) {
  const std::string root = dir_ + "/root", folder = root + "/ta";
  ObjectStore store(root + "//ta/");
  UniqueFd fd;
  // New folders are synced into the folders above them too (also when the
  // folder is spelt with doubled and trailing slashes).
  EXPECT_EQ(synced_by([&] { EXPECT_EQ(store.create("x61", bytes("one"), true, fd), TEE_SUCCESS); }),
            (std::vector<std::string>{dir_, root, "<temp>", folder}));
  const struct {
    const char* name;
    std::function<uint32_t()> step;
    std::vector<std::string> synced;
  } cases[] = {
      {"create with overwrite", [&] { return store.create("x61", bytes("two"), true, fd); }, {"<temp>", folder}},
      {"create without overwrite", [&] { return store.create("x62", bytes("b"), false, fd); }, {"<temp>", folder}},
      {"write", [&] { return store.write_at("x62", fd, 1, bytes("c")); }, {"<temp>", folder}},
      {"remove", [&] { return store.remove("x62", fd); }, {folder}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(synced_by([&] { EXPECT_EQ(c.step(), TEE_SUCCESS) << c.name; }), c.synced) << c.name;
  }
}

}  // namespace
}  // namespace corvi_utee::host
