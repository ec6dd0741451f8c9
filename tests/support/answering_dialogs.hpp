#pragma once
// A dialog service that answers as the user would: every request is kept, and
// each is answered with the path set last (nothing: the user cancelled).
// Installed for the scope of the object.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/dialogs.hpp"

namespace korv::test {

class AnsweringDialogs {
 public:
  AnsweringDialogs() : previous_(dialogs::install(service_)) {}
  ~AnsweringDialogs() { dialogs::install(previous_); }

  void answer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(service_->mutex);
    service_->answer = std::move(path);
  }
  std::vector<dialogs::Request> requests() const {
    std::lock_guard lock(service_->mutex);
    return service_->requests;
  }

 private:
  struct Service : dialogs::DialogService {
    Result<std::optional<std::filesystem::path>> show(const dialogs::Request& request) override {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      return answer;
    }
    mutable std::mutex mutex;
    std::optional<std::filesystem::path> answer;
    std::vector<dialogs::Request> requests;
  };
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::shared_ptr<dialogs::DialogService> previous_;
};

}  // namespace korv::test
