#pragma once
// The records of one heartbeat cycle: a result per check answered, the
// cycle's response (the "heartbeat-response" payload) and its execution
// record. Written in declared field order, absent values as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace korv::heartbeat {

struct HeartbeatResult {
  std::string check_id;
  std::string status;  // "ok", "warning", "alert", "error"
  std::optional<std::string> message;
  std::int64_t timestamp = 0;
  std::optional<std::string> target;
  std::optional<std::string> channel;
};

struct HeartbeatResponse {
  std::int64_t timestamp = 0;
  std::string status;  // "HEARTBEAT_OK", "HEARTBEAT_ALERT"
  std::vector<HeartbeatResult> results;
  std::optional<std::string> summary;
};

struct HeartbeatExecution {
  std::string id;  // "hb-{seconds}"
  std::int64_t start_time = 0;
  std::optional<std::int64_t> end_time;
  std::string status;  // "running", "complete"
  std::uint64_t checks = 0;
  std::uint64_t alerts = 0;
  std::optional<HeartbeatResponse> response;
};

}  // namespace korv::heartbeat

template <>
struct korv::json::Record<korv::heartbeat::HeartbeatResult> {
  using R = korv::heartbeat::HeartbeatResult;
  static constexpr std::string_view name = "HeartbeatResult";
  static constexpr auto fields = std::make_tuple(
      korv::json::field("check_id", &R::check_id), korv::json::field("status", &R::status),
      korv::json::field("message", &R::message), korv::json::field("timestamp", &R::timestamp),
      korv::json::field("target", &R::target), korv::json::field("channel", &R::channel));
};

template <>
struct korv::json::Record<korv::heartbeat::HeartbeatResponse> {
  using R = korv::heartbeat::HeartbeatResponse;
  static constexpr std::string_view name = "HeartbeatResponse";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("timestamp", &R::timestamp), korv::json::field("status", &R::status),
                      korv::json::field("results", &R::results), korv::json::field("summary", &R::summary));
};

template <>
struct korv::json::Record<korv::heartbeat::HeartbeatExecution> {
  using R = korv::heartbeat::HeartbeatExecution;
  static constexpr std::string_view name = "HeartbeatExecution";
  static constexpr auto fields = std::make_tuple(
      korv::json::field("id", &R::id), korv::json::field("start_time", &R::start_time),
      korv::json::field("end_time", &R::end_time), korv::json::field("status", &R::status),
      korv::json::field("checks", &R::checks), korv::json::field("alerts", &R::alerts),
      korv::json::field("response", &R::response));
};
