#pragma once
// A live reading of processor, memory and root-disk use. Each call samples
// the processors twice, 250 ms apart; nothing is remembered between calls.
#include <chrono>
#include <string>

#include "core/json.hpp"

namespace korv::hardware {

// Percentages are 32-bit values (held here as the double that prints as the
// shortest decimal of the float); GB values carry one decimal.
struct SystemMetrics {
  double cpu_percent = 0;
  double mem_percent = 0;
  double mem_used_gb = 0;
  double mem_total_gb = 0;
  double disk_percent = 0;
  double disk_used_gb = 0;
  double disk_total_gb = 0;
  std::string disk_label = "system";
};

SystemMetrics get_system_metrics();

namespace testing {
// The pause between the two processor samples (250 ms unless set).
void set_sampling_interval(std::chrono::milliseconds interval);
}  // namespace testing

}  // namespace korv::hardware

template <>
struct korv::json::Record<korv::hardware::SystemMetrics> {
  using T = korv::hardware::SystemMetrics;
  static constexpr std::string_view name = "SystemMetrics";
  static constexpr auto fields = std::make_tuple(
      field("cpuPercent", &T::cpu_percent), field("memPercent", &T::mem_percent), field("memUsedGb", &T::mem_used_gb),
      field("memTotalGb", &T::mem_total_gb), field("diskPercent", &T::disk_percent),
      field("diskUsedGb", &T::disk_used_gb), field("diskTotalGb", &T::disk_total_gb),
      field("diskLabel", &T::disk_label));
};
