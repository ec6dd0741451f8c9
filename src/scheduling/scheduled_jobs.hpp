#pragma once
// Scheduled jobs are the Node program's records: the commands here forward
// the owner's requests and hand the answers back in the job's written form.
// The native side parses no schedule and computes no due time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::scheduling {

// "always".
std::string default_visibility();

struct ScheduledJobInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string schedule_text;
  std::string action_text;
  std::optional<std::int64_t> next_run_ms;
  std::optional<std::int64_t> running_at_ms;
  std::optional<std::string> last_status;
  std::string business_id;
  std::string visibility = default_visibility();
};

struct CreateJobRequest {
  std::string name;
  std::string schedule_str;
  std::string action_kind;
  std::string action_content;
  std::string business_id;
  std::string visibility = default_visibility();
};

// A Node reply's `data` (null when absent) when `success` is the boolean
// true; else the `error` text, else "Unknown error". Not one JSON value:
// "Failed to parse response: {}".
Result<Json> parse_api_data(std::string reply);

Result<std::vector<ScheduledJobInfo>> get_scheduled_jobs();
Result<std::string> create_scheduled_job(CreateJobRequest request);
Status delete_scheduled_job(std::string job_id);
Status toggle_scheduled_job(std::string job_id, bool enabled);

}  // namespace korv::scheduling

template <>
struct korv::json::Record<korv::scheduling::ScheduledJobInfo> {
  using R = korv::scheduling::ScheduledJobInfo;
  static constexpr std::string_view name = "ScheduledJobInfo";
  static constexpr auto fields = std::make_tuple(
      korv::json::field("id", &R::id), korv::json::field("name", &R::name),
      korv::json::field("description", &R::description), korv::json::field("enabled", &R::enabled),
      korv::json::field("schedule_text", &R::schedule_text), korv::json::field("action_text", &R::action_text),
      korv::json::field("next_run_ms", &R::next_run_ms), korv::json::field("running_at_ms", &R::running_at_ms),
      korv::json::field("last_status", &R::last_status), korv::json::field_default("business_id", &R::business_id),
      korv::json::field_default("visibility", &R::visibility));
};

template <>
struct korv::json::Record<korv::scheduling::CreateJobRequest> {
  using R = korv::scheduling::CreateJobRequest;
  static constexpr std::string_view name = "CreateJobRequest";
  static constexpr auto fields = std::make_tuple(
      korv::json::field("name", &R::name), korv::json::field("schedule_str", &R::schedule_str),
      korv::json::field("action_kind", &R::action_kind), korv::json::field("action_content", &R::action_content),
      korv::json::field_default("business_id", &R::business_id),
      korv::json::field_default("visibility", &R::visibility));
};
