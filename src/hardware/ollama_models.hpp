#pragma once
// The models of the local engine, over its HTTP API: list, pull with live
// progress, check, prove that embeddings come out, and delete through the
// engine's command line. None of these takes the setup lock.
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::hardware {

struct OllamaModelInfo {
  std::string name;
  std::string size;      // "4.68 GB" (decimal gigabytes), "" without a whole-number size
  std::string modified;  // the engine's modified_at, "" when absent
};

// A bare name (no ":" after the last "/") gains ":latest".
std::string normalized_model_name(std::string_view id);

Result<std::vector<OllamaModelInfo>> list_ollama_models();
Result<bool> check_ollama_model_sync(const std::string& model_id);
// Emits "ollama-pull-progress" once per progress line; "complete" once the
// engine reported success and lists the model.
Result<std::string> pull_ollama_model(AppHandle& app, const std::string& model_id);
Result<std::string> verify_ollama_memory_sync(const std::string& model_id);
// Plain failure texts, unlike the rest of the subsystem.
Result<std::string> delete_ollama_model(const std::string& model_id);

// The command bodies (a failing task becomes the "worker_failed" answer).
Result<std::vector<OllamaModelInfo>> list_ollama_models_command();
Result<bool> check_ollama_model_command(std::string model_id);
Result<std::string> pull_ollama_model_command(AppHandle& app, std::string model_id);
Result<std::string> verify_ollama_memory_command(std::string model_id);

}  // namespace korv::hardware

template <>
struct korv::json::Record<korv::hardware::OllamaModelInfo> {
  using T = korv::hardware::OllamaModelInfo;
  static constexpr std::string_view name = "OllamaModelInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("size", &T::size), field("modified", &T::modified));
};
