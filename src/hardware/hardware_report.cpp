#include "hardware/hardware_report.hpp"

#include <array>

#include "hardware/nvml.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware/system_readings.hpp"

namespace korv::hardware {
namespace {

struct ModelRow {
  std::string_view id;
  std::string_view display_name;
  double param_billions;
  double download_gb;
  double memory_gb;  // least usable memory, inclusive
  double disk_gb;    // least free disk, inclusive
};

// Searched top to bottom; the last two rows are the small fallbacks.
constexpr std::array<ModelRow, 7> kModels{{
    {"gemma4:31b", "Gemma 4 31B", 31, 20, 24, 25},
    {"gemma4:26b", "Gemma 4 26B", 26, 18, 20, 23},
    {"gemma4:e4b", "Gemma 4 12B", 12, 9.6, 12, 14.6},
    {"gemma4:e2b", "Gemma 4 9B", 9, 7.2, 9, 12.2},
    {"qwen2.5:7b", "Qwen 2.5 7B", 7, 4.4, 6, 9.4},
    {"qwen2.5:3b", "Qwen 2.5 3B", 3, 1.9, 3, 6.9},
    {"qwen2.5:1.5b", "Qwen 2.5 1.5B", 1.5, 1.0, 1.5, 6.0},
}};
constexpr std::size_t kFirstLowEndRow = 5;

struct Tier {
  std::string_view tier;
  std::string_view label;
  std::string_view experience;
};

constexpr Tier kGpuTier{"basic", "Local assistant",
                        "No model API fee. Start with chat, writing and simple tools. Speed and longer agent workflows "
                        "depend on this computer; model size alone does not establish reliability."};
constexpr Tier kCpuTier{"cpu", "Local assistant on CPU",
                        "No model API fee. CPU replies may be slow. Start with chat and simple tools; complex agent "
                        "workflows need testing on this computer."};
constexpr Tier kLowEndTier{"lowend", "Basic local chat",
                           "Small legacy fallback for limited memory. Agent workflows are not verified; check reply "
                           "quality on this computer."};
constexpr Tier kCloudTier{"cloud", "Local model does not fit",
                          "Free memory or disk space, or configure a cloud provider. Check its current pricing, "
                          "eligibility and limits before connecting."};

ModelRecommendation make(std::string_view id, std::string_view display_name, double params, double download,
                         const Tier& tier, bool local) {
  return ModelRecommendation{std::string(id),          std::string(display_name), params, download,
                             std::string(tier.tier),   std::string(tier.label),   std::string(tier.experience),
                             local,                    local};
}

}  // namespace

Result<HardwareInfo> detect_hardware() {
  auto installed = is_ollama_installed();
  if (!installed) return fail(std::move(installed.error()));
  const SystemReadings readings;
  HardwareInfo info;
  const Processors processors = readings.processors();
  info.cpu_brand = processors.brands.empty() ? "Unknown CPU" : processors.brands.front();
  info.cpu_cores = processors.physical_cores > 0 ? processors.physical_cores : 1;
  info.cpu_threads = static_cast<std::uint32_t>(processors.brands.size());
  const Memory memory = readings.memory();
  if (auto devices = nvidia_devices()) {
    info.gpu = GpuInfo{"nvidia", "NVIDIA " + devices->name, gigabytes(static_cast<double>(devices->total_memory)),
                       devices->count};
  }
  if (auto root = readings.root_file_system()) info.disk_free_gb = gigabytes(static_cast<double>(root->available));
  info.ollama_installed = *installed;
  info.ram_gb = gigabytes(static_cast<double>(memory.total));
  return info;
}

ModelRecommendation recommend_model(const HardwareInfo& hardware) {
  double usable = (hardware.ram_gb - 4) * 0.8;
  bool gpu_decided = false;
  if (hardware.gpu && hardware.gpu->vram_gb > 0) {
    const double gpu_figure = 0.9 * hardware.gpu->vram_gb;
    if (gpu_figure >= 8) {
      usable = gpu_figure;
      gpu_decided = true;
    } else if (usable < 0) {
      usable = 0;
    }
  }
  for (std::size_t i = 0; i < kModels.size(); ++i) {
    const ModelRow& row = kModels[i];
    if (usable >= row.memory_gb && hardware.disk_free_gb >= row.disk_gb) {
      const Tier& tier = i >= kFirstLowEndRow ? kLowEndTier : gpu_decided ? kGpuTier : kCpuTier;
      return make(row.id, row.display_name, row.param_billions, row.download_gb, tier, true);
    }
  }
  return make("gemini-3.5-flash", "Gemini 3.5 Flash", 0, 0, kCloudTier, false);
}

Result<ModelRecommendation> get_model_recommendation() {
  auto hardware = detect_hardware();
  if (!hardware) return fail(std::move(hardware.error()));
  return recommend_model(*hardware);
}

Result<HardwareReport> detect_hardware_and_recommend() {
  auto hardware = detect_hardware();
  if (!hardware) return fail(std::move(hardware.error()));
  HardwareReport report;
  report.hardware = std::move(*hardware);
  report.recommendation = recommend_model(report.hardware);
  report.tiers.primary = recommend_model(report.hardware);
  report.tiers.analytical = report.tiers.primary;
  report.tiers.operative = report.tiers.primary;
  return report;
}

}  // namespace korv::hardware
