#include "core/dialogs.hpp"

#include <mutex>

namespace korv::dialogs {
namespace {
std::mutex service_mutex;
std::shared_ptr<DialogService> service;
}  // namespace

std::shared_ptr<DialogService> install(std::shared_ptr<DialogService> next) {
  std::lock_guard lock(service_mutex);
  return std::exchange(service, std::move(next));
}

Result<std::optional<std::filesystem::path>> show(const Request& request) {
  std::shared_ptr<DialogService> current;
  {
    std::lock_guard lock(service_mutex);
    current = service;
  }
  if (!current) return fail("no dialog service");
  return current->show(request);
}

}  // namespace korv::dialogs
