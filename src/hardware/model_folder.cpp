#include "hardware/model_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process/unique_fd.hpp"
#include "core/store_door.hpp"
#include "core/trusted_programs.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "hardware/engine_files.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/setup_failure.hpp"

namespace korv::hardware {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kServiceStage = "service";
constexpr std::string_view kUnwritable = "model_path_unwritable";
constexpr std::string_view kInvalid = "model_path_invalid";
constexpr std::string_view kChooseValid = "Choose an absolute model-folder path without control characters.";
constexpr std::string_view kSavedFolder =
    "Model folder saved. KV will use it when starting Ollama. Existing model files were not moved.";
constexpr std::string_view kSavedFolderEngineRunning =
    "Model folder saved for the next KV-managed Ollama start. Ollama is already running and was left untouched. Quit "
    "and restart your Ollama service yourself to apply the folder; external Ollama installations may need their own "
    "OLLAMA_MODELS setting.";

constexpr std::string_view kNewFolderInEffect =
    "Cannot finish saving the model-folder setting. The new folder is in effect; check the permissions of KV's "
    "ollama folder before you change it again.";

std::string unwritable(std::string_view message, int err) { return memory_io_error(kServiceStage, kUnwritable, message, err); }

// The system's cause, with the advice where permissions or space are what
// the user can change ("Cannot create the model folder: File name too long.").
std::string folder_not_created(int err, std::string_view why) {
  const bool advice = err == EACCES || err == EPERM || err == EROFS || err == EDQUOT;
  return fmt::format("Cannot create the model folder: {}.{}", why, advice ? " Check permissions and available disk space." : "");
}

// The errno a failure text of the system names, 0 for one of our own (a
// refused link).
int errno_named(std::string_view why) {
  for (int err : {EACCES, EPERM, EROFS, EDQUOT, ENOSPC, ENOTDIR, ENAMETOOLONG, ELOOP})
    if (why == errno_text(err)) return err;
  return 0;
}

}  // namespace

bool valid_model_folder(std::string_view path) {
  if (!fs::path(path).is_absolute()) return false;
  // Code points, so that U+0080-U+009F count in their UTF-8 form.
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < path.size()) {
      auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

namespace {

// One setting file by the reading rules: nothing when it does not exist.
Result<std::optional<std::string>> read_setting_file(const fs::path& file) {
  auto text = files::read_file_if_exists(file);
  if (!text) {
    return fail(memory_error(kServiceStage, "model_path_unreadable",
                             "Cannot read the configured model folder. Set a valid model folder in Settings, then retry."));
  }
  if (!*text) return std::optional<std::string>();
  auto path = json::read<std::string>(**text);
  if (!path) {
    return fail(memory_error(kServiceStage, kInvalid,
                             "The saved model-folder configuration is invalid. Choose the model folder again in Settings."));
  }
  if (!valid_model_folder(*path)) {
    return fail(memory_error(kServiceStage, kInvalid,
                             "The saved model folder must be an absolute folder path. Choose it again in Settings."));
  }
  return std::optional<std::string>(std::move(*path));
}

}  // namespace

Result<std::optional<std::string>> read_configured_model_path(const fs::path& managed_dir) {
  const fs::path current = managed_dir / "model-path.json";
  if (path_exists(current)) return read_setting_file(current);
  // No current file: a save stopped between its renames, or is between them
  // now. Its pending file is written whole before the current one moves, and
  // a JSON string cut short never parses, so a pending file that reads is
  // the complete new setting; else the setting it replaced still holds.
  if (auto pending = read_setting_file(managed_dir / "model-path.json.pending"); pending && *pending) return pending;
  return read_setting_file(managed_dir / "model-path.json.previous");
}

Status persist_model_path(const fs::path& managed_dir, std::string_view path) {
  store_door::change(Store::ModelEngine);
  if (!valid_model_folder(path)) return fail(memory_error(kServiceStage, kInvalid, kChooseValid));
  if (int err = create_folders(managed_dir))
    return fail(unwritable("Cannot save the model-folder setting. Check your user-folder permissions.", err));
  const fs::path current = managed_dir / "model-path.json";
  const fs::path pending = managed_dir / "model-path.json.pending";
  const fs::path previous = managed_dir / "model-path.json.previous";
  if (int err = write_flushed(pending, json::write(std::string(path))))
    return fail(unwritable("Cannot save the model-folder setting. Check disk space and permissions.", err));
  if (path_exists(previous) && ::unlink(previous.c_str()) != 0)
    return fail(unwritable("Cannot replace the previous model-folder setting.", errno));
  if (path_exists(current) && ::rename(current.c_str(), previous.c_str()) != 0)
    return fail(unwritable("Cannot replace the model-folder setting.", errno));
  if (::rename(pending.c_str(), current.c_str()) != 0) {
    const int err = errno;
    if (path_exists(previous)) (void)::rename(previous.c_str(), current.c_str());
    // Readers take a pending file for the setting where no current one is
    // (a first save, or a rename back that failed): the setting it failed to
    // become must not hold.
    (void)::unlink(pending.c_str());
    // Where neither went (a folder that takes new names but lets none go),
    // readers now take the pending file: the new folder is in effect.
    if (!path_exists(current) && path_exists(pending)) {
      return fail(unwritable(kNewFolderInEffect, err));
    }
    return fail(unwritable("Cannot activate the model-folder setting. Previous setting was preserved.", err));
  }
  return {};
}

std::optional<std::string> model_folder_refusal(const fs::path& path) {
  const auto judged = programs::judge_folder(path);
  if (judged.trusted()) return std::nullopt;
  return judged.kind == programs::Judgement::Missing ? "it is missing" : judged.reason;
}

std::string get_ollama_models_path() {
  if (auto managed = managed_ollama_dir()) {
    if (auto saved = read_configured_model_path(*managed); saved && *saved) return **saved;
  }
  if (const char* env = std::getenv("OLLAMA_MODELS"); env && utf8::is_valid_utf8(env) && !utf8::is_blank(env))
    return env;
  if (auto home = data::home_folder()) return utf8::utf8_lossy((*home / ".ollama" / "models").string());
  return "";
}

Result<std::string> set_ollama_models_path(std::string path) {
  store_door::change(Store::ModelEngine);
  return as_worker<std::string>(kServiceStage, "Saving the model folder was interrupted. Retry.", [&] {
    return with_setup_lock(
        memory_error(kServiceStage, "setup_lock", "Memory configuration was interrupted. Retry."),
        [&]() -> Result<std::string> {
          if (!valid_model_folder(path)) return fail(memory_error(kServiceStage, kInvalid, kChooseValid));
          // Found (and made) once and held, so the probe lands in the folder
          // judged: another user's link on the way is refused.
          auto held = files::open_folder(path, files::OnTheWay::Make);
          if (!held) {
            const int err = errno_named(held.error());
            return fail(unwritable(folder_not_created(err, held.error()), err));
          }
          const std::string probe = ".korv-write-check-" + std::to_string(::getpid());
          process::UniqueFd fd(
              ::openat(held->fd.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
          if (!fd) return fail(unwritable("The selected model folder is not writable. Choose another folder.", errno));
          fd.reset();
          (void)::unlinkat(held->fd.get(), probe.c_str(), 0);
          auto managed = managed_ollama_dir();
          if (!managed) return fail(std::move(managed.error()));
          if (auto saved = persist_model_path(*managed, path); !saved) return fail(std::move(saved.error()));
          return std::string(ollama_tags() ? kSavedFolderEngineRunning : kSavedFolder);
        });
  });
}

}  // namespace korv::hardware
