/*
 * Maps rising ids to shared references under one mutex. close() and clear() move references out
 * while locked and drop them after unlocking, as a destructor calling back into the table would
 * otherwise deadlock.
 */
#include "webview/resource_table.hpp"

#include <vector>

namespace korv::webview {

std::uint64_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, even after clear(), so a stale id cannot close a newer resource.
  const auto id = next_id_++;
  entries_.emplace(id, std::move(resource));
  return id;
}

bool ResourceTable::close(std::uint64_t id) {
  std::shared_ptr<void> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    dropped = std::move(it->second);
    entries_.erase(it);
  }
  return true;  // `dropped` goes here, outside the lock
}

void ResourceTable::clear() {
  std::map<std::uint64_t, std::shared_ptr<void>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  while (!taken.empty()) taken.erase(std::prev(taken.end()));
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace korv::webview
