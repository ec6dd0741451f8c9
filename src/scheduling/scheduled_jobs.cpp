#include "scheduling/scheduled_jobs.hpp"

#include "core/json_from_value.hpp"
#include "node/api_response.hpp"
#include "node/node_api.hpp"

namespace korv::scheduling {
namespace {

Result<Json> call(std::vector<std::string> args) {
  auto reply = node::run_node_api(std::move(args));
  if (!reply) return fail(std::move(reply.error()));
  return parse_api_data(std::move(*reply));
}

}  // namespace

std::string default_visibility() { return "always"; }

Result<Json> parse_api_data(std::string reply) { return node::unwrap_json(reply, node::kParseResponse); }

Result<std::vector<ScheduledJobInfo>> get_scheduled_jobs() {
  auto data = call({"schedule-list"});
  if (!data) return fail(std::move(data.error()));
  // Read from the parsed value, as the reply's data is: a job array that is
  // too long is "invalid length {}, expected fewer elements in array".
  auto jobs = json::from_value<std::vector<ScheduledJobInfo>>(*data);
  if (!jobs) return fail("Failed to deserialize jobs: {}", jobs.error());
  return jobs;
}

Result<std::string> create_scheduled_job(CreateJobRequest request) {
  // Only the content is spilled for its length.
  auto reply = node::run_node_api({"schedule-create", std::move(request.name), std::move(request.schedule_str),
                                   std::move(request.action_kind), std::move(request.action_content),
                                   std::move(request.business_id), std::move(request.visibility)},
                                  {{4, node::Road::Long}});
  if (!reply) return fail(std::move(reply.error()));
  auto data = parse_api_data(std::move(*reply));
  if (!data) return fail(std::move(data.error()));
  return data->is_string() ? data->get<std::string>() : std::string();
}

Status delete_scheduled_job(std::string job_id) {
  auto data = call({"schedule-delete", std::move(job_id)});
  if (!data) return fail(std::move(data.error()));
  return {};
}

Status toggle_scheduled_job(std::string job_id, bool enabled) {
  auto data = call({"schedule-toggle", std::move(job_id), enabled ? "true" : "false"});
  if (!data) return fail(std::move(data.error()));
  return {};
}

}  // namespace korv::scheduling
