// One TA's private objects as files in its folder (docs/host-tee-kernel.md).
// Every change reaches the disk before it is reported: a new object or a new
// version of one is written to a temporary file, synced, renamed into place
// and the folder synced, so a reader finds either the old object or the
// complete new one. Each operation returns a TEE result code (0 on success)
// and hands its value back through its out-parameter.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tee/unique_fd.h"

namespace corvi_utee::host {

using tee_base::UniqueFd;

class ObjectStore {
 public:
  explicit ObjectStore(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }

  // The object's file, open for reading; TEE_ERROR_ITEM_NOT_FOUND when absent.
  uint32_t open(const std::string& name, UniqueFd& fd) const;

  // A new object holding `data`. Without `overwrite` an existing object of
  // that name is kept and the result is TEE_ERROR_ACCESS_CONFLICT.
  uint32_t create(const std::string& name, std::span<const std::byte> data, bool overwrite,
                  UniqueFd& fd) const;

  // Up to buffer.size() bytes of the object `fd` from `position`.
  static uint32_t read_at(const UniqueFd& fd, uint64_t position, std::span<std::byte> buffer, size_t& count);

  // A new version of the object `fd` with `data` at `position` (a gap after
  // the old end reads as zero bytes), replacing it under `name`; `fd` then
  // holds the new version.
  uint32_t write_at(const std::string& name, UniqueFd& fd, uint64_t position,
                    std::span<const std::byte> data) const;

  // Removes `name` if it still is the object `fd`.
  uint32_t remove(const std::string& name, const UniqueFd& fd) const;

  // Removes the temporary files that runs which crashed mid-change left in
  // the folder (nothing ever reads them). Only while no change is under way.
  uint32_t remove_temporaries() const;

 private:
  uint32_t open_folder(bool create, UniqueFd& dir) const;
  // Writes `data` to a fresh temporary file in `dir` and syncs it.
  static uint32_t write_temp(const UniqueFd& dir, std::span<const std::byte> data, std::string& temp_name,
                             UniqueFd& fd);

  std::string folder_;
};

}  // namespace corvi_utee::host
