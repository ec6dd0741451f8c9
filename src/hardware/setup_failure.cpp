#include "hardware/setup_failure.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace korv::hardware {
namespace {

constexpr std::string_view kDiskFull =
    "There is not enough disk space for local memory setup. Free space on your user/model drive and retry; existing "
    "models are preserved.";

struct EngineErrorRow {
  std::array<std::string_view, 3> phrases;
  std::string_view code;
  std::string_view message;
};

constexpr std::array<EngineErrorRow, 3> kEngineErrors{{
    {{"no space left", "not enough space", "disk full"},
     "disk_full",
     "There is not enough space for the memory model. Free space on your Ollama model drive and retry; the download "
     "can resume."},
    {{"permission denied", "access is denied", ""},
     "permission_denied",
     "Ollama cannot write its model folder. Check the Ollama model-folder permissions, then retry."},
    {{"requires a newer version", "412", "precondition failed"},
     "engine_outdated",
     "This model requires a newer Ollama version. Update Ollama, then retry memory setup. No running engine was "
     "stopped."},
}};

constexpr std::string_view kEngineErrorOther =
    "Ollama could not download this model. Check network access, free disk space and local Ollama logs, then retry.";

std::mutex g_setup_lock;
std::atomic<bool> g_interrupted{false};

}  // namespace

std::string memory_error(std::string_view stage, std::string_view code, std::string_view message) {
  return fmt::format("[memory:{}:{}] {}", stage, code, message);
}

std::string memory_io_error(std::string_view stage, std::string_view code, std::string_view message, int err) {
  if (err == ENOSPC) return memory_error(stage, "disk_full", kDiskFull);
  return memory_error(stage, code, message);
}

std::string model_api_error(std::string_view engine_text) {
  std::string lower(engine_text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kEngineErrors)
    for (auto phrase : row.phrases)
      if (!phrase.empty() && lower.find(phrase) != std::string::npos) return memory_error("model", row.code, row.message);
  return memory_error("model", "download_failed", kEngineErrorOther);
}

Result<std::string> with_setup_lock(std::string_view interrupted_failure,
                                    const std::function<Result<std::string>()>& body) {
  std::lock_guard lock(g_setup_lock);
  if (g_interrupted.load()) return fail(std::string(interrupted_failure));
  try {
    return body();
  } catch (...) {
    g_interrupted.store(true);
    throw;
  }
}

namespace testing {
bool setup_lock_interrupted() { return g_interrupted.load(); }
void reset_setup_lock() { g_interrupted.store(false); }
}  // namespace testing

}  // namespace korv::hardware
