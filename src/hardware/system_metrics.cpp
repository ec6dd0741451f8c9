#include "hardware/system_metrics.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "hardware/system_readings.hpp"

namespace korv::hardware {
namespace {

std::atomic<long long> g_interval_ms{250};

// A 32-bit value as the double whose shortest text is the float's.
double as_f32(double value) {
  const std::string digits = fmt::format("{}", static_cast<float>(value));
  return std::strtod(digits.c_str(), nullptr);
}

}  // namespace

SystemMetrics get_system_metrics() {
  const SystemReadings readings;
  SystemMetrics m;

  const auto before = readings.cpu_times();
  std::this_thread::sleep_for(std::chrono::milliseconds(g_interval_ms.load()));
  const auto after = readings.cpu_times();
  if (!after.empty()) {
    float sum = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const CpuTimes start = i < before.size() ? before[i] : CpuTimes{};
      const double total = static_cast<double>(after[i].total) - static_cast<double>(start.total);
      const double busy = static_cast<double>(after[i].busy) - static_cast<double>(start.busy);
      if (total > 0) sum += static_cast<float>(std::clamp(busy / total * 100.0, 0.0, 100.0));
    }
    m.cpu_percent = as_f32(sum / static_cast<float>(after.size()));
  }

  const Memory memory = readings.memory();
  const double mem_used = static_cast<double>(memory.total - memory.available);
  const double mem_total = static_cast<double>(memory.total);
  m.mem_percent = mem_total > 0 ? as_f32(mem_used / mem_total * 100.0) : 0;
  m.mem_used_gb = gigabytes(mem_used);
  m.mem_total_gb = gigabytes(mem_total);

  if (auto root = readings.root_file_system()) {
    const double total = static_cast<double>(root->total);
    const double used = std::max(0.0, total - static_cast<double>(root->available));
    m.disk_percent = total > 0 ? as_f32(used / total * 100.0) : 0;
    m.disk_used_gb = gigabytes(used);
    m.disk_total_gb = gigabytes(total);
    m.disk_label = utf8::is_valid_utf8(root->mount_point) ? root->mount_point : "system";
  }
  return m;
}

namespace testing {
void set_sampling_interval(std::chrono::milliseconds interval) { g_interval_ms.store(interval.count()); }
}  // namespace testing

}  // namespace korv::hardware
