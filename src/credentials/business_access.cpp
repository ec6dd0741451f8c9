#include "credentials/business_access.hpp"

#include <mutex>

namespace korv::credentials {

namespace {

std::mutex access_mutex;
BusinessAccess installed;

bool valid_business_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Without the Team workspace no business has a saved connection.
Result<Json> deny_all(const std::vector<std::string>& ids) {
  if (ids.size() > 100) return fail("400: Invalid business access request");
  Json businesses = Json::array();
  for (const auto& id : ids) {
    if (!valid_business_id(id)) return fail("400: Invalid business access request");
    businesses.push_back({{"allowed", false}, {"business", id}});
  }
  return Json{{"businesses", std::move(businesses)}};
}

}  // namespace

void set_business_access(BusinessAccess access) {
  std::lock_guard lock(access_mutex);
  installed = std::move(access);
}

Result<Json> business_access(const std::vector<std::string>& business_ids) {
  BusinessAccess access;
  {
    std::lock_guard lock(access_mutex);
    access = installed;
  }
  return access ? access(business_ids) : deny_all(business_ids);
}

}  // namespace korv::credentials
