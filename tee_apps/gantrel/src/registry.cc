/*
 * Keeps a set of UUID texts behind one lock: inserts hold it exclusively, while lookups share it.
 */
#include "gantrel/registry.h"

#include <mutex>

namespace gantrel {

void TARegistry::insert(std::string uuid) {
  std::unique_lock guard(lock_);
  uuids_.insert(std::move(uuid));
}

bool TARegistry::contains(std::string_view uuid) const {
  std::shared_lock guard(lock_);
  return uuids_.find(uuid) != uuids_.end();
}

}  // namespace gantrel
