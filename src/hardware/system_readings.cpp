#include "hardware/system_readings.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace korv::hardware {
namespace fs = std::filesystem;
namespace {

std::mutex g_root_mutex;
fs::path g_root = "/";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  s = trim(s);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "key<tabs>: value" lines of /proc/cpuinfo and /proc/meminfo.
template <class F>
void for_each_key_line(const fs::path& file, F&& f) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      f(trim(line), std::string_view{});
      continue;
    }
    f(trim(std::string_view(line).substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
  }
}

// The octal escapes of /proc/self/mounts (\040 for a blank, ...).
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

fs::path SystemReadings::default_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

ScopedSystemRoot::ScopedSystemRoot(fs::path root) {
  std::lock_guard lock(g_root_mutex);
  previous_ = std::exchange(g_root, std::move(root));
}

ScopedSystemRoot::~ScopedSystemRoot() {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(previous_);
}

fs::path SystemReadings::at(std::string_view absolute) const {
  return root_ / fs::path(absolute).relative_path();
}

Processors SystemReadings::processors() const {
  Processors p;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id, core_id;
  bool in_entry = false;
  auto end_entry = [&] {
    if (in_entry && !core_id.empty()) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
    in_entry = false;
  };
  for_each_key_line(at("/proc/cpuinfo"), [&](std::string_view key, std::string_view value) {
    if (key.empty()) {
      end_entry();
    } else if (key == "processor") {
      end_entry();
      in_entry = true;
      p.brands.emplace_back();
    } else if (!in_entry) {
      return;
    } else if (key == "model name") {
      p.brands.back() = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  });
  end_entry();
  p.physical_cores = static_cast<unsigned>(cores.size());
  return p;
}

Memory SystemReadings::memory() const {
  Memory m;
  std::optional<std::uint64_t> available;
  for_each_key_line(at("/proc/meminfo"), [&](std::string_view key, std::string_view value) {
    // "MemTotal:       16318244 kB"
    if (key == "MemTotal") m.total = to_u64(value.substr(0, value.find(' '))) * 1024;
    if (key == "MemAvailable") available = to_u64(value.substr(0, value.find(' '))) * 1024;
  });
  m.available = std::min(available.value_or(0), m.total);
  return m;
}

std::vector<CpuTimes> SystemReadings::cpu_times() const {
  std::vector<CpuTimes> out;
  std::ifstream in(at("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // "cpu3 user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already counted in user time.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::uint64_t v[8] = {};
    for (auto& x : v) fields >> x;
    CpuTimes t;
    for (auto x : v) t.total += x;
    const std::uint64_t idle = v[3] + v[4];
    t.busy = t.total >= idle ? t.total - idle : 0;
    out.push_back(t);
  }
  return out;
}

bool is_root_mount_point(std::string_view mount_point) {
  fs::path p(mount_point);
  if (!p.has_root_directory() || p.has_root_name()) return false;
  for (const auto& part : p.relative_path()) {
    if (!part.empty() && part != ".") return false;
  }
  return true;
}

std::optional<RootFileSystem> SystemReadings::root_file_system() const {
  std::ifstream in(at("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    // "device mount-point type options 0 0"
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    mount_point = unescape_mount_field(mount_point);
    if (!is_root_mount_point(mount_point)) continue;
    RootFileSystem root{mount_point, 0, 0};
    struct statvfs st {};
    if (::statvfs(at(mount_point).c_str(), &st) == 0) {
      root.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      root.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    return root;
  }
  return std::nullopt;
}

double gigabytes(double bytes) { return std::round(bytes / 1073741824.0 * 10.0) / 10.0; }

}  // namespace korv::hardware
