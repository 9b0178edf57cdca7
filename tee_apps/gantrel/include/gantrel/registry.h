// TARegistry: the UUID texts of every TA that registered, as each TA sent it.
// Shared by reference counting between the main thread, both servers and
// every connection thread; it locks internally. Entries are never removed.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace gantrel {

class TARegistry {
 public:
  TARegistry() = default;
  TARegistry(const TARegistry&) = delete;
  TARegistry& operator=(const TARegistry&) = delete;

  // Inserting a text that is present already leaves the set unchanged.
  void insert(std::string uuid);
  // An insert is visible to every test that starts after it returned.
  bool contains(std::string_view uuid) const;

 private:
  // Transparent hashing so that contains() needs no copy of its argument.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex lock_;
  std::unordered_set<std::string, Hash, std::equal_to<>> uuids_;
};

}  // namespace gantrel
