#pragma once
// What this computer can do for local models, and the local model it should
// run. Every call reads afresh; nothing is cached or written.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::hardware {

struct GpuInfo {
  std::string vendor = "nvidia";
  std::string name;  // "NVIDIA " + the device name
  double vram_gb = 0;
  std::uint32_t count = 0;
};

struct HardwareInfo {
  std::string platform = "linux";
  std::string cpu_brand;
  std::uint32_t cpu_cores = 1;
  std::uint32_t cpu_threads = 0;
  double ram_gb = 0;
  std::optional<GpuInfo> gpu;
  double disk_free_gb = 0;
  bool ollama_installed = false;
};

struct ModelRecommendation {
  std::string model_id;
  std::string display_name;
  double param_billions = 0;
  double download_gb = 0;
  std::string tier;
  std::string tier_label;
  std::string experience;
  bool can_run_local = false;
  bool needs_ollama = false;
};

struct ModelTierRecommendation {
  ModelRecommendation primary;
  ModelRecommendation analytical;
  ModelRecommendation operative;
};

struct HardwareReport {
  HardwareInfo hardware;
  ModelRecommendation recommendation;
  ModelTierRecommendation tiers;
};

// A reading that cannot be taken keeps its default. Fails only when another
// user's program holds the engine's port ("port_not_ours"), which it then
// neither asks nor counts as an installed engine.
Result<HardwareInfo> detect_hardware();
// Reads nothing but its argument.
ModelRecommendation recommend_model(const HardwareInfo& hardware);

Result<ModelRecommendation> get_model_recommendation();
Result<HardwareReport> detect_hardware_and_recommend();

}  // namespace korv::hardware

template <>
struct korv::json::Record<korv::hardware::GpuInfo> {
  using T = korv::hardware::GpuInfo;
  static constexpr std::string_view name = "GpuInfo";
  static constexpr auto fields = std::make_tuple(field("vendor", &T::vendor), field("name", &T::name),
                                                 field("vram_gb", &T::vram_gb), field("count", &T::count));
};

template <>
struct korv::json::Record<korv::hardware::HardwareInfo> {
  using T = korv::hardware::HardwareInfo;
  static constexpr std::string_view name = "HardwareInfo";
  static constexpr auto fields = std::make_tuple(
      field("platform", &T::platform), field("cpuBrand", &T::cpu_brand), field("cpuCores", &T::cpu_cores),
      field("cpuThreads", &T::cpu_threads), field("ramGb", &T::ram_gb), field("gpu", &T::gpu),
      field("diskFreeGb", &T::disk_free_gb), field("ollamaInstalled", &T::ollama_installed));
};

template <>
struct korv::json::Record<korv::hardware::ModelRecommendation> {
  using T = korv::hardware::ModelRecommendation;
  static constexpr std::string_view name = "ModelRecommendation";
  static constexpr auto fields = std::make_tuple(
      field("modelId", &T::model_id), field("displayName", &T::display_name),
      field("paramBillions", &T::param_billions), field("downloadGb", &T::download_gb), field("tier", &T::tier),
      field("tierLabel", &T::tier_label), field("experience", &T::experience),
      field("canRunLocal", &T::can_run_local), field("needsOllama", &T::needs_ollama));
};

template <>
struct korv::json::Record<korv::hardware::ModelTierRecommendation> {
  using T = korv::hardware::ModelTierRecommendation;
  static constexpr std::string_view name = "ModelTierRecommendation";
  static constexpr auto fields = std::make_tuple(field("primary", &T::primary), field("analytical", &T::analytical),
                                                 field("operative", &T::operative));
};

template <>
struct korv::json::Record<korv::hardware::HardwareReport> {
  using T = korv::hardware::HardwareReport;
  static constexpr std::string_view name = "HardwareReport";
  static constexpr auto fields = std::make_tuple(field("hardware", &T::hardware),
                                                 field("recommendation", &T::recommendation), field("tiers", &T::tiers));
};
