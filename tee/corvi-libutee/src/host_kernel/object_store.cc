#include "host_kernel/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "corvi_utee/tee_api.h"

namespace corvi_utee::host {
namespace {

// What a failed file operation means to the TA.
uint32_t storage_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    // Raised when a file would exceed the process's size limit.
    case EFBIG:
      return TEE_ERROR_STORAGE_NO_SPACE;
    case ENOMEM:
      return TEE_ERROR_OUT_OF_MEMORY;
    default:
      return TEE_ERROR_STORAGE_NOT_AVAILABLE;
  }
}

uint32_t last_error() { return storage_error(errno); }

uint32_t missing_or_error() { return errno == ENOENT ? TEE_ERROR_ITEM_NOT_FOUND : last_error(); }

bool write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // write() may take only part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<uint64_t> temp_counter{0};
constexpr std::string_view kTempPrefix = "tmp-";


// Syncs the folder that holds `path`, so that a new entry there survives a crash.
uint32_t sync_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return last_error();
  return TEE_SUCCESS;
}

// Makes the folder `path` where it is missing, the folders above it first
// (with `parent_mode`), and syncs each one made into its parent.
uint32_t make_folder(const std::filesystem::path& path, mode_t mode, mode_t parent_mode) {
  if (::mkdir(path.c_str(), mode) == 0) return sync_parent(path);
  if (errno == EEXIST) return TEE_SUCCESS;
  const std::filesystem::path parent = path.parent_path();
  // Only a missing parent is worth another try. The other two conditions end the recursion at the
  // top of a relative or absolute path.
  if (errno != ENOENT || parent.empty() || parent == path) return last_error();
  if (const uint32_t r = make_folder(parent, parent_mode, parent_mode); r != TEE_SUCCESS) return r;
  if (::mkdir(path.c_str(), mode) == 0) return sync_parent(path);
  // Another thread or process may have made the folder between the two attempts, which is just as
  // good.
  return errno == EEXIST ? TEE_SUCCESS : last_error();
}

}  // namespace

uint32_t ObjectStore::open_folder(bool create, UniqueFd& dir) const {
  if (create) {
    // Without doubled or trailing slashes each parent_path() is the folder above.
    std::filesystem::path path = std::filesystem::path(folder_).lexically_normal();
    // "/a/b/" has an empty last part, and its parent_path() is "/a/b", the folder itself.
    if (!path.has_filename()) path = path.parent_path();
    // Only the TA's own folder is limited to its owner; folders above it get the usual mode, less
    // the umask.
    if (const uint32_t r = make_folder(path, 0700, 0777); r != TEE_SUCCESS) return r;
  }
  dir = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() ? TEE_SUCCESS : missing_or_error();
}

uint32_t ObjectStore::write_temp(const UniqueFd& dir, std::span<const std::byte> data, std::string& temp_name,
                                 UniqueFd& fd) {
  // Temporary names start with "t", object names with "x" or "h". A name
  // taken by a file that a crashed run with the same process id left
  // behind is passed over.
  do {
    temp_name = fmt::format("{}{}-{}", kTempPrefix, ::getpid(), temp_counter.fetch_add(1));
    fd = UniqueFd(::openat(dir.get(), temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  } while (!fd.valid() && errno == EEXIST);
  if (!fd.valid()) return last_error();
  if (!write_all(fd.get(), data) || ::fsync(fd.get()) != 0) {
    const uint32_t result = last_error();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    fd.reset();
    return result;
  }
  return TEE_SUCCESS;
}

uint32_t ObjectStore::open(const std::string& name, UniqueFd& fd) const {
  UniqueFd dir;
  if (const uint32_t r = open_folder(false, dir); r != TEE_SUCCESS) return r;
  // O_NOFOLLOW refuses a symbolic link in place of the object file.
  fd = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.valid() ? TEE_SUCCESS : missing_or_error();
}

uint32_t ObjectStore::create(const std::string& name, std::span<const std::byte> data, bool overwrite,
                             UniqueFd& fd) const {
  UniqueFd dir;
  if (const uint32_t r = open_folder(true, dir); r != TEE_SUCCESS) return r;
  std::string temp;
  UniqueFd written;
  if (const uint32_t r = write_temp(dir, data, temp, written); r != TEE_SUCCESS) return r;
  if (overwrite) {
    // rename() swaps the name in one step, so there is no moment without an object under it.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
      const uint32_t result = last_error();
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return result;
    }
  } else {
    // link() refuses an existing name, so no object is ever replaced here.
    const int linked = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0);
    // Saved because the unlinkat() below runs in both cases: on success it drops the second name
    // of the file, on failure the unused copy.
    const int error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    if (linked != 0) return error == EEXIST ? TEE_ERROR_ACCESS_CONFLICT : storage_error(error);
  }
  if (::fsync(dir.get()) != 0) return last_error();
  // Handed over only as the last step, so after any failure the caller's `fd` still holds what it
  // had before.
  fd = std::move(written);
  return TEE_SUCCESS;
}

uint32_t ObjectStore::read_at(const UniqueFd& fd, uint64_t position, std::span<std::byte> buffer,
                              size_t& count) {
  count = 0;
  while (count < buffer.size()) {
    const ssize_t n = ::pread(fd.get(), buffer.data() + count, buffer.size() - count,
                              static_cast<off_t>(position + count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // End of the file: success with count below buffer.size(), or 0 when `position` is at or past
    // the end.
    if (n == 0) break;
    count += static_cast<size_t>(n);
  }
  return TEE_SUCCESS;
}

uint32_t ObjectStore::write_at(const std::string& name, UniqueFd& fd, uint64_t position,
                               std::span<const std::byte> data) const {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  std::vector<std::byte> content(static_cast<size_t>(st.st_size));
  size_t old_size = 0;
  if (const uint32_t r = read_at(fd, 0, content, old_size); r != TEE_SUCCESS) return r;
  // Never shrinks the object. With 3 old bytes and 2 new ones at position 5 the size is max(3, 7)
  // = 7, and resize() fills offsets 3 and 4 with zeros.
  content.resize(std::max<uint64_t>(old_size, position + data.size()));
  std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(position));
  return create(name, content, /*overwrite=*/true, fd);
}

uint32_t ObjectStore::remove(const std::string& name, const UniqueFd& fd) const {
  UniqueFd dir;
  if (const uint32_t r = open_folder(false, dir); r != TEE_SUCCESS) return r;
  // Device and inode number together identify a file, and the inode cannot be reused while `fd`
  // keeps it open.
  struct stat named {}, held {};
  if (::fstat(fd.get(), &held) != 0) return last_error();
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? TEE_SUCCESS : last_error();  // already gone
  }
  // The name may hold a newer object by now: that one stays.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return TEE_SUCCESS;
  // The folder is synced too, so that the removal survives a crash.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 || ::fsync(dir.get()) != 0) return last_error();
  return TEE_SUCCESS;
}

uint32_t ObjectStore::remove_temporaries() const {
  UniqueFd dir;
  if (const uint32_t r = open_folder(false, dir); r != TEE_SUCCESS) {
    return r == TEE_ERROR_ITEM_NOT_FOUND ? TEE_SUCCESS : r;  // no folder yet: nothing left over
  }
  // A listing of its own, so that dir stays open for the removals.
  UniqueFd listed(::dup(dir.get()));
  DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return last_error();
  (void)listed.release();  // closedir closes it
  bool removed = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(kTempPrefix) &&
        ::unlinkat(dir.get(), entry->d_name, 0) == 0) {
      removed = true;
    }
  }
  ::closedir(listing);
  if (removed && ::fsync(dir.get()) != 0) return last_error();
  return TEE_SUCCESS;
}

}  // namespace corvi_utee::host
