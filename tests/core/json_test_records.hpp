#pragma once
// Records shaped like the ones the Node program exchanges, for the reader and
// writer tests.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace korv::test {

template <class T>
struct Envelope {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
};

struct Topic {
  std::string id;
  std::string name;
};

struct Message {
  std::string role;
  std::string content;
};

struct ChatResponse {
  std::string response;
};

struct AgentStep {
  std::string id;
  std::string type;
  std::string content;
  std::int64_t timestamp = 0;
  std::optional<Json> metadata;
};

struct AgentResponse {
  std::string response;
  std::vector<AgentStep> steps;
  bool finished = false;
  std::optional<Json> needs_confirmation;
  std::optional<Json> usage;
};

struct SkillSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::string source;
  std::string path;
  bool enabled = false;
  bool eligible = false;
  Json gate;
};

// A record with a member that keeps its default when absent.
struct Window {
  std::string title;
  std::uint32_t width = 1440;
  std::optional<bool> maximized;
};

// A record whose optional member is left out when not given.
struct Connection {
  std::string id;
  std::optional<std::string> account;
};

}  // namespace korv::test

template <class T>
struct korv::json::Record<korv::test::Envelope<T>> {
  using R = korv::test::Envelope<T>;
  static constexpr std::string_view name = "ApiResponse";
  static constexpr auto fields = std::make_tuple(field("success", &R::success), field("data", &R::data),
                                                 field("error", &R::error));
};

template <>
struct korv::json::Record<korv::test::Topic> {
  using R = korv::test::Topic;
  static constexpr std::string_view name = "Topic";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("name", &R::name));
};

template <>
struct korv::json::Record<korv::test::Message> {
  using R = korv::test::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(field("role", &R::role), field("content", &R::content));
};

template <>
struct korv::json::Record<korv::test::ChatResponse> {
  using R = korv::test::ChatResponse;
  static constexpr std::string_view name = "ChatResponse";
  static constexpr auto fields = std::make_tuple(field("response", &R::response));
};

template <>
struct korv::json::Record<korv::test::AgentStep> {
  using R = korv::test::AgentStep;
  static constexpr std::string_view name = "AgentStep";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("type", &R::type),
                                                 field("content", &R::content), field("timestamp", &R::timestamp),
                                                 field("metadata", &R::metadata));
};

template <>
struct korv::json::Record<korv::test::AgentResponse> {
  using R = korv::test::AgentResponse;
  static constexpr std::string_view name = "AgentResponse";
  static constexpr auto fields =
      std::make_tuple(field("response", &R::response), field("steps", &R::steps), field("finished", &R::finished),
                      field("needsConfirmation", &R::needs_confirmation), field("usage", &R::usage));
};

template <>
struct korv::json::Record<korv::test::SkillSummary> {
  using R = korv::test::SkillSummary;
  static constexpr std::string_view name = "SkillSummary";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("description", &R::description), field("version", &R::version),
                      field("source", &R::source), field("path", &R::path), field("enabled", &R::enabled),
                      field("eligible", &R::eligible), field("gate", &R::gate));
};

template <>
struct korv::json::Record<korv::test::Window> {
  using R = korv::test::Window;
  static constexpr std::string_view name = "Window";
  static constexpr auto fields = std::make_tuple(field("title", &R::title), field_default("width", &R::width),
                                                 field("maximized", &R::maximized));
};

template <>
struct korv::json::Record<korv::test::Connection> {
  using R = korv::test::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field_skip_none("account", &R::account));
};
