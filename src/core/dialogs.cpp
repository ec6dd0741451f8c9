#include "core/dialogs.hpp"

#include <mutex>

#include "core/store_door.hpp"

namespace korv::dialogs {
namespace {
std::mutex service_mutex;
std::shared_ptr<DialogService> service;
}  // namespace

std::shared_ptr<DialogService> install(std::shared_ptr<DialogService> next) {
  std::lock_guard lock(service_mutex);
  return std::exchange(service, std::move(next));
}

namespace {
std::shared_ptr<DialogService> current() {
  std::lock_guard lock(service_mutex);
  return service;
}
}  // namespace

Result<std::optional<std::filesystem::path>> show(const Request& request) {
  // A dialog is one of the program's windows: one at a time, in call order.
  store_door::change(Store::Windows);
  auto installed = current();
  if (!installed) return fail("no dialog service");
  return installed->show(request);
}

void cancel_open() {
  if (auto installed = current()) installed->cancel_open();
}

}  // namespace korv::dialogs
