// The local Team service command.
#include "customer_service_control/service_control.hpp"
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"

namespace korv::customer_service_control {

// It reads the saved connection and the Node program's business list; on
// this system it starts or stops nothing.
void register_commands(CommandTable& t) {
  t.async("workspace_customer_service", {"businessId", "action"}, [](std::string business_id, std::string action) {
    try {
      return workspace_customer_service(std::move(business_id), std::move(action));
    } catch (...) {
      return Result<OrderedJson>(fail("Local service request failed"));
    }
  })
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(forward::kNodeRunReads | Store::Records);
}

}  // namespace korv::customer_service_control
