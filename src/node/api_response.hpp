#pragma once
// The Node program's reply envelope and the three ways a command turns a
// reply text into its result.
//
//  * unwrap_data<T>: data-first (most commands). `data` when present,
//    whatever `success` says; else the `error` text (even empty); else
//    "Unknown error". An unreadable reply: "Failed to parse response: {}".
//  * unwrap_ok: success-first (`delete_topic`). `success` true succeeds;
//    else the `error` text, else "Unknown error".
//  * unwrap_json: generic. Any JSON document; `success` must be the boolean
//    true, then `data` (null when absent); else `error` when it is a text,
//    else "Unknown error" (or the caller's own fallback text). Not JSON:
//    "Parse error: {}".
//
// The parse context is the text before ": {reader error}"; a few commands
// use their own ("Failed to parse startup-batch response"), and an empty
// context gives the reader's error alone.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

inline constexpr std::string_view kParseResponse = "Failed to parse response";
inline constexpr std::string_view kParseError = "Parse error";
inline constexpr std::string_view kUnknownError = "Unknown error";

template <class T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;  // JSON null counts as absent
  std::optional<std::string> error;
};

}  // namespace korv::node

template <class T>
struct korv::json::Record<korv::node::ApiResponse<T>> {
  using R = korv::node::ApiResponse<T>;
  static constexpr std::string_view name = "ApiResponse";
  static constexpr auto fields = std::make_tuple(korv::json::field("success", &R::success),
                                                 korv::json::field("data", &R::data),
                                                 korv::json::field("error", &R::error));
};

namespace korv::node {

// Reads a reply text as an envelope (strict reader, positions included).
template <class T>
Result<ApiResponse<T>> read_envelope(std::string_view reply) {
  auto envelope = json::read<ApiResponse<T>>(reply, json::ReadOptions{.positions = true});
  if (!envelope) return envelope;
  if constexpr (std::is_same_v<T, Json>) {
    // A generic payload may come back as a JSON null value: that is absent.
    if (envelope->data && envelope->data->is_null()) envelope->data.reset();
  }
  return envelope;
}

template <class T>
Result<T> unwrap_data(std::string_view reply, std::string_view parse_context = kParseResponse) {
  auto envelope = read_envelope<T>(reply);
  if (!envelope) return fail("{}: {}", parse_context, envelope.error());
  if (envelope->data) return std::move(*envelope->data);
  if (envelope->error) return fail(std::move(*envelope->error));
  return fail(std::string(kUnknownError));
}

Status unwrap_ok(std::string_view reply, std::string_view parse_context = kParseResponse);

Result<Json> unwrap_json(std::string_view reply, std::string_view parse_context = kParseError,
                         std::string_view fallback = kUnknownError);

}  // namespace korv::node
