#pragma once
// The business-access route of the credential service asks the Team
// workspace which businesses the current Team account may use.
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::credentials {

// {"businesses": [{"allowed": bool, "business": id}, ...]} in the order
// given, or an error text: one beginning "400:" for a malformed request,
// anything else is a refusal.
using BusinessAccess = std::function<Result<Json>(const std::vector<std::string>& business_ids)>;

// The Team workspace installs its decision at start; until then every
// business is denied (after the request itself is checked). Null restores
// that default.
void set_business_access(BusinessAccess access);

// The installed decision, or the default.
Result<Json> business_access(const std::vector<std::string>& business_ids);

}  // namespace korv::credentials
