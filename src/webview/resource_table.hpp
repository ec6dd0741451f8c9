#pragma once
// The application's resource table: shared references dropped together when
// the table is cleared. Thread-safe; drops run outside the lock, on the
// clearing thread, so a resource's destructor may use the table.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace korv::webview {

class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<void> resource);
  bool close(std::uint64_t id);
  // Drops every reference, newest first; later adds land in an empty table.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<void>> entries_;
};

}  // namespace korv::webview
