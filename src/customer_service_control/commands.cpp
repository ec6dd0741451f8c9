// The local Team service command.
#include "app/command_table.hpp"
#include "customer_service_control/service_control.hpp"

namespace korv::customer_service_control {

void register_commands(CommandTable& t) {
  t.async("workspace_customer_service", {"businessId", "action"}, [](std::string business_id, std::string action) {
    try {
      return workspace_customer_service(std::move(business_id), std::move(action));
    } catch (...) {
      return Result<OrderedJson>(fail("Local service request failed"));
    }
  });
}

}  // namespace korv::customer_service_control
