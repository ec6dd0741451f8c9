#include "hardware/ollama_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "hardware/model_folder.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/setup_failure.hpp"

namespace korv::hardware {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

constexpr std::string_view kStage = "service";

std::atomic<long long> g_limit_ms{45'000};
std::atomic<long long> g_pause_ms{500};

// The kind of a start failure as one CamelCase word.
std::string error_kind(const std::string& system_text) {
  static constexpr std::array<std::pair<int, std::string_view>, 10> kKinds{{
      {ENOENT, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {ETXTBSY, "ExecutableFileBusy"},
      {ENOMEM, "OutOfMemory"},
      {E2BIG, "ArgumentListTooLong"},
      {EISDIR, "IsADirectory"},
      {ENOTDIR, "NotADirectory"},
      {ELOOP, "FilesystemLoop"},
      {ENAMETOOLONG, "InvalidFilename"},
  }};
  for (const auto& [err, kind] : kKinds)
    if (errno_text(err) == system_text) return std::string(kind);
  return "Uncategorized";
}

std::string service_fault(std::string_view code, std::string_view message) { return memory_error(kStage, code, message); }

Result<std::string> start_engine() {
  auto answers = engine_answers();
  if (!answers) return fail(std::move(answers.error()));
  if (*answers) return std::string("already_running");
  auto exe = resolve_ollama_exe();
  if (!exe) return fail(service_fault("not_installed", "No working Ollama installation was found. Retry memory setup to install it."));
  auto managed = managed_ollama_dir();
  if (!managed) return fail(std::move(managed.error()));
  std::error_code ec;
  fs::create_directories(*managed, ec);
  if (ec) return fail(service_fault("log_unwritable", "Cannot create the local memory log folder. Check permissions."));
  process::UniqueFd log(::open((*managed / "server.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!log) return fail(service_fault("log_unwritable", "Cannot write the local memory service log. Check permissions."));
  process::UniqueFd log_err(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err) return fail(service_fault("log_unwritable", "Cannot initialize memory diagnostics."));

  process::SpawnOptions options{.program = exe->string(), .args = {"serve"}};
  options.env.set["OLLAMA_HOST"] = engine_host();
  auto models = read_configured_model_path(*managed);
  if (!models) return fail(std::move(models.error()));
  if (*models) {
    if (auto refusal = model_folder_refusal(**models)) {
      return fail(service_fault("model_path_invalid",
                                fmt::format("The saved model folder {} cannot be used now ({}). Choose the model "
                                            "folder again in Settings.",
                                            **models, *refusal)));
    }
    options.env.set["OLLAMA_MODELS"] = **models;
  } else if (const char* inherited = std::getenv("OLLAMA_MODELS"); inherited && *inherited) {
    // The engine would take it from the environment: the same judgement,
    // and without it the engine keeps to its own default folder.
    if (auto refusal = model_folder_refusal(inherited)) {
      std::fprintf(stderr, "[Memory] OLLAMA_MODELS passed over: %s: %s\n", inherited, refusal->c_str());
      options.env.unset.push_back("OLLAMA_MODELS");
    }
  }
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Fd;
  options.stdout_fd = log.get();
  options.stderr_mode = process::Stdio::Fd;
  options.stderr_fd = log_err.get();
  options.dies_with_program = false;  // the engine is nobody's child once started

  auto engine = process::spawn(options);
  if (!engine) {
    return fail(service_fault("spawn_failed", fmt::format("Cannot start Ollama ({}). Check operating-system permissions or "
                                                  "reinstall Ollama.",
                                                  error_kind(engine.error()))));
  }
  const auto deadline = process::Clock::now() + std::chrono::milliseconds(g_limit_ms.load());
  for (;;) {
    if (process::Clock::now() >= deadline) {
      return fail(service_fault("startup_timeout", "Ollama did not become ready within 45 seconds. Inspect the local Ollama "
                                           "server.log, check port 11434, and retry."));
    }
    // Another user's program that took the port meanwhile is not our engine.
    auto answers = engine_answers();
    if (!answers) return fail(std::move(answers.error()));
    if (*answers) return std::string("started");
    if (auto ended = (*engine)->try_wait(); ended && *ended) {
      return fail(service_fault("process_exited",
                        fmt::format("Ollama exited during startup ({}). Inspect the local Ollama server.log; check "
                                    "port 11434 and operating-system support, then retry.",
                                    (*ended)->describe())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
  }
}

}  // namespace

Result<std::string> ensure_ollama_running_sync() {
  store_door::change(Store::ModelEngine);
  auto answers = engine_answers();
  if (!answers) return fail(std::move(answers.error()));
  if (*answers) return std::string("already_running");
  return with_setup_lock(service_fault("setup_lock", "Memory setup was interrupted. Retry setup."), start_engine);
}

Result<bool> is_ollama_installed() {
  auto answers = engine_answers();
  if (!answers) return fail(std::move(answers.error()));
  return *answers || resolve_ollama_exe().has_value();
}

Result<std::string> ensure_ollama_running_command() {
  return as_worker<std::string>(kStage, "Memory startup was interrupted. Retry setup.", ensure_ollama_running_sync);
}

Result<bool> check_ollama_installed_command() {
  try {
    return is_ollama_installed();
  } catch (...) {
    return false;
  }
}

namespace testing {
void set_startup_timing(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  g_limit_ms.store(limit.count());
  g_pause_ms.store(pause.count());
}
}  // namespace testing

}  // namespace korv::hardware
