#include "dispatch/command_table.hpp"
#include "hardware/engine_install.hpp"
#include "hardware/hardware_report.hpp"
#include "hardware/model_folder.hpp"
#include "hardware/ollama_models.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware/system_metrics.hpp"

namespace korv::hardware {

// The sync commands here probe the local engine, run its executable or sleep
// for a sample, so they run off the window's thread. The metrics are a
// reading of the machine, which no command changes; everything else reads
// the local engine (its folder, its API), and an install, a start, a pull, a
// delete or a new model folder changes it.
void register_commands(CommandTable& t) {
  auto d = t.touching(Store::ModelEngine, {});
  t.sync_off_window("get_system_metrics", {}, &get_system_metrics).touches_nothing();
  t.sync_off_window("delete_ollama_model", {"modelId"}, &delete_ollama_model).changes(Store::ModelEngine);
  t.async("list_ollama_models", {}, &list_ollama_models_command);
  // The folder chosen is one of the user's, made when missing.
  t.async("set_ollama_models_path", {"path"}, &set_ollama_models_path).changes(Store::ModelEngine | Store::UserFiles);
  t.sync("get_ollama_models_path", {}, &get_ollama_models_path);
  t.async("verify_ollama_memory", {"modelId"}, &verify_ollama_memory_command);
  // The engine keeps what a pull fetched, whether or not its answer arrives;
  // two pulls of one model keep their order.
  t.async("pull_ollama_model", {"modelId"}, &pull_ollama_model_command).changes(Store::ModelEngine).long_work({"modelId"});
  t.async("install_ollama", {"forceReinstall"}, &install_ollama).changes(Store::ModelEngine).long_work();
  t.async("ensure_ollama_running", {}, &ensure_ollama_running_command).changes(Store::ModelEngine);
  t.async("check_ollama_model", {"modelId"}, &check_ollama_model_command);
  t.async("check_ollama_installed", {}, &check_ollama_installed_command);
  t.sync_off_window("detect_hardware_and_recommend", {}, &detect_hardware_and_recommend);
  t.sync_off_window("get_model_recommendation", {}, &get_model_recommendation);
  t.sync_off_window("detect_system_hardware", {}, &detect_hardware);
}

}  // namespace korv::hardware
