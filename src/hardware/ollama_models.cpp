#include "hardware/ollama_models.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/call_stop.hpp"
#include "core/process.hpp"
#include "core/store_door.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/setup_failure.hpp"

namespace korv::hardware {
using namespace std::chrono_literals;
namespace {

constexpr std::size_t kEmbeddingLength = 768;
// A progress line is a small JSON object; 1 MiB is far beyond any of them.
constexpr std::size_t kMaxProgressLineBytes = 1 << 20;
constexpr std::string_view kInvalidProgress = "Ollama returned invalid download progress. Retry setup.";

// The entry's name: `name` when present (even when it is not text), else `model`.
const Json* entry_name(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  const Json* chosen = nullptr;
  if (auto it = entry.find("name"); it != entry.end()) chosen = &*it;
  else if (auto m = entry.find("model"); m != entry.end()) chosen = &*m;
  return chosen && chosen->is_string() ? chosen : nullptr;
}

std::string decimal_gigabytes(const Json& size) {
  if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0)) return "";
  return fmt::format("{:.2f} GB", static_cast<double>(size.get<std::uint64_t>()) / 1e9);
}

Json value_or_null(const Json& line, const char* key) {
  auto it = line.find(key);
  return it == line.end() ? Json(nullptr) : *it;
}

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string pull_failure(std::string_view code, std::string_view message) {
  return memory_error("model", code, message);
}

}  // namespace

std::string normalized_model_name(std::string_view id) {
  auto slash = id.rfind('/');
  auto last = slash == std::string_view::npos ? id : id.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return std::string(id);
  return std::string(id) + ":latest";
}

Result<std::vector<OllamaModelInfo>> list_ollama_models() {
  auto tags = ollama_tags();
  if (!tags) return fail(std::move(tags.error()));
  std::vector<OllamaModelInfo> models;
  for (const Json& entry : (*tags)["models"]) {
    const Json* name = entry_name(entry);
    if (!name) continue;
    OllamaModelInfo info{name->get<std::string>(), "", ""};
    if (auto size = entry.find("size"); size != entry.end()) info.size = decimal_gigabytes(*size);
    if (auto modified = entry.find("modified_at"); modified != entry.end() && modified->is_string())
      info.modified = modified->get<std::string>();
    models.push_back(std::move(info));
  }
  return models;
}

Result<bool> check_ollama_model_sync(const std::string& model_id) {
  auto tags = ollama_tags();
  if (!tags) return fail(std::move(tags.error()));
  const std::string wanted = normalized_model_name(model_id);
  for (const Json& entry : (*tags)["models"]) {
    const Json* name = entry_name(entry);
    if (name && normalized_model_name(name->get_ref<const std::string&>()) == wanted) return true;
  }
  return false;
}

Result<std::string> pull_ollama_model(AppHandle& app, const std::string& model_id) {
  store_door::change(Store::ModelEngine);
  auto made = ollama_request("POST", "/api/pull", 3600s);
  if (!made) return fail(std::move(made.error()));
  http::Request request = std::move(*made);
  request.body = Json{{"model", model_id}, {"stream", true}}.dump();
  // What follows is the engine's download: the pull holds the order no longer.
  store_door::inputs_taken();

  std::string buffer;
  bool success = false;
  std::optional<std::string> failure;
  auto handle_line = [&](std::string_view raw) {
    Json line = Json::parse(trim_cr(raw), nullptr, false);
    if (line.is_discarded()) {
      failure = pull_failure("invalid_response", kInvalidProgress);
      return false;
    }
    if (line.is_object()) {
      if (auto error = line.find("error"); error != line.end() && error->is_string()) {
        failure = model_api_error(error->get_ref<const std::string&>());
        return false;
      }
    }
    const Json line_status = line.is_object() ? value_or_null(line, "status") : Json(nullptr);
    const bool says_success = line_status.is_string() && line_status.get_ref<const std::string&>() == "success";
    success = success || says_success;
    const Json payload = {
        {"completed", line.is_object() ? value_or_null(line, "completed") : Json(nullptr)},
        {"message", line_status.is_string() ? line_status : Json("downloading")},
        {"model", model_id},
        {"status", says_success ? "complete" : "pulling"},
        {"total", line.is_object() ? value_or_null(line, "total") : Json(nullptr)},
    };
    app.emit("ollama-pull-progress", payload.dump());
    return true;
  };

  // A status outside 2xx refuses the body (the transfer then fails).
  long status = 0;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Response& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  // Each byte is looked at once: `buffer` holds only the line still open,
  // and a line longer than any progress line fails instead of growing.
  handlers.on_chunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (buffer.size() + piece.size() > kMaxProgressLineBytes) {
        failure = pull_failure("invalid_response", kInvalidProgress);
        return false;
      }
      if (end == std::string_view::npos) {
        buffer.append(piece);
        return true;
      }
      bool handled;
      if (buffer.empty()) {
        handled = handle_line(piece);
      } else {
        buffer.append(piece);
        handled = handle_line(buffer);
        buffer.clear();
      }
      if (!handled) return false;
      chunk.remove_prefix(end + 1);
    }
    return true;
  };
  // A download let go at a quit ends then, not when the engine next speaks.
  handlers.keep_going = [] { return !call_stop::stopped(); };
  auto response = http::perform_streamed(request, handlers);
  if (failure) return fail(std::move(*failure));
  if (call_stop::stopped()) return fail(pull_failure("download_interrupted", "Model download was stopped: the program is quitting."));
  if (!response) {
    const auto& error = response.error();
    if (auto refusal = engine_refusal(error)) return fail(std::move(*refusal));
    if (status != 0 && (status < 200 || status > 299)) {
      return fail(pull_failure(status == 412 ? "engine_outdated" : "download_status",
                               fmt::format("Ollama model download returned HTTP {}. Update Ollama if required, then "
                                           "retry. No running engine was stopped.",
                                           status)));
    }
    if (!error.response_started) {
      return fail(pull_failure("download_failed",
                               "Cannot download the memory model. Check internet access, free disk space and Ollama "
                               "logs, then retry."));
    }
    return fail(pull_failure("download_interrupted",
                             "Model download was interrupted. Retry setup; Ollama resumes existing downloads."));
  }
  if (!buffer.empty() && !handle_line(buffer)) return fail(std::move(*failure));
  if (success) {
    auto present = check_ollama_model_sync(model_id);
    if (!present) return fail(std::move(present.error()));
    if (*present) return std::string("complete");
  }
  return fail(pull_failure("download_incomplete",
                           "The requested model is not fully installed. Retry setup to resume its download."));
}

Result<std::string> verify_ollama_memory_sync(const std::string& model_id) {
  auto made = ollama_request("POST", "/api/embed", 120s);
  if (!made) return fail(std::move(made.error()));
  http::Request request = std::move(*made);
  request.body = Json{{"input", "Korvane memory readiness check"}, {"model", model_id}}.dump();
  auto response = http::perform(request);
  if (!response) {
    if (auto refusal = engine_refusal(response.error())) return fail(std::move(*refusal));
    return fail(memory_error("verify", "embedding_unreachable",
                             "The memory model did not answer. Check available RAM and retry memory setup."));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(memory_error("verify", "embedding_failed",
                             fmt::format("Memory embedding test returned HTTP {}. Check model installation, available "
                                         "memory and Ollama logs, then retry.",
                                         response->status)));
  }
  Json body = Json::parse(response->body, nullptr, false);
  if (body.is_discarded())
    return fail(memory_error("verify", "embedding_invalid", "Memory returned invalid embedding data. Retry model setup."));
  bool ready = false;
  if (body.is_object()) {
    auto embeddings = body.find("embeddings");
    if (embeddings != body.end() && embeddings->is_array() && !embeddings->empty()) {
      const Json& first = (*embeddings)[0];
      if (first.is_array() && first.size() == kEmbeddingLength) {
        bool numbers = true, nonzero = false;
        for (const Json& v : first) {
          if (!v.is_number() || !std::isfinite(v.get<double>())) {
            numbers = false;
            break;
          }
          nonzero = nonzero || v.get<double>() != 0;
        }
        ready = numbers && nonzero;
      }
    }
  }
  if (!ready) {
    return fail(memory_error("verify", "embedding_invalid",
                             "Memory returned an empty or invalid embedding. Retry model setup."));
  }
  return std::string("ready");
}

Result<std::string> delete_ollama_model(const std::string& model_id) {
  store_door::change(Store::ModelEngine);
  // The id is one argument after "rm"; one that begins with "-" would be read
  // as an option of the engine's command line.
  if (model_id.starts_with("-")) return fail("Failed to delete model: Invalid model name");
  // The engine's command line asks the engine on its port to delete.
  // (With its code, as every other engine command's refusal.)
  if (auto ours = engine_port_ours(); !ours) return fail(std::move(ours.error()));
  process::SpawnOptions options;
  options.program = resolve_ollama_exe().value_or("ollama").string();
  options.args = {"rm", model_id};
  options.arg_keys = {{1, "modelId"}};
  options.env.set["OLLAMA_HOST"] = engine_host();
  auto out = process::run(options);
  if (!out) return fail("Failed to run ollama rm: {}", out.error());
  if (!out->status.success()) return fail("Failed to delete model: {}", out->err);
  return std::string("deleted");
}

Result<std::vector<OllamaModelInfo>> list_ollama_models_command() {
  return as_worker<std::vector<OllamaModelInfo>>("model", "Memory model listing was interrupted. Retry setup.",
                                                 [] { return list_ollama_models(); });
}

Result<bool> check_ollama_model_command(std::string model_id) {
  return as_worker<bool>("model", "Memory model check was interrupted. Retry setup.",
                         [&] { return check_ollama_model_sync(model_id); });
}

Result<std::string> pull_ollama_model_command(AppHandle& app, std::string model_id) {
  return as_worker<std::string>("model", "Model download was interrupted. Retry setup.",
                                [&] { return pull_ollama_model(app, model_id); });
}

Result<std::string> verify_ollama_memory_command(std::string model_id) {
  return as_worker<std::string>("verify", "Memory verification was interrupted. Retry setup.",
                                [&] { return verify_ollama_memory_sync(model_id); });
}

}  // namespace korv::hardware
