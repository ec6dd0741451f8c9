#pragma once
// Requests to stop, start or query the local Team service of a customer
// host. This platform has no such service: the request is checked and the
// answer always says the service is unavailable.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::customer_service_control {

// {available: false, reason}.
Result<OrderedJson> workspace_customer_service(std::string business_id, std::string action);

}  // namespace korv::customer_service_control
