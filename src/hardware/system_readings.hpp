#pragma once
// Readings of this computer from the kernel's text files (/proc/cpuinfo,
// /proc/meminfo, /proc/stat, /proc/self/mounts) and statvfs. Every path is
// taken below one root folder, "/" unless a test points it at a fixture tree.
// A reading that cannot be taken is empty or zero; nothing here fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korv::hardware {

struct Processors {
  std::vector<std::string> brands;  // one per logical processor, in listed order
  unsigned physical_cores = 0;      // 0 when it cannot be determined
};

struct Memory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // what the kernel reports as available, bytes
};

// One processor's time counters, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct RootFileSystem {
  std::string mount_point;  // as listed (normalises to "/")
  std::uint64_t total = 0;       // bytes
  std::uint64_t available = 0;   // bytes available to ordinary users
};

class SystemReadings {
 public:
  SystemReadings() : SystemReadings(default_root()) {}
  explicit SystemReadings(std::filesystem::path root) : root_(std::move(root)) {}

  Processors processors() const;
  Memory memory() const;
  // Per logical processor ("cpuN" lines), in listed order.
  std::vector<CpuTimes> cpu_times() const;
  // The first listed file system mounted at "/", with its statvfs figures.
  std::optional<RootFileSystem> root_file_system() const;

  // Where SystemReadings{} reads: "/" unless a ScopedSystemRoot says otherwise.
  static std::filesystem::path default_root();

 private:
  std::filesystem::path at(std::string_view absolute) const;
  std::filesystem::path root_;
};

// Points SystemReadings{} of every thread at a fixture tree for one scope.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(std::filesystem::path root);
  ~ScopedSystemRoot();
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

// A byte count as GB: bytes / 2^30 with one decimal, halves away from zero.
double gigabytes(double bytes);

// True when a listed mount point is the root folder ("/", "//", "/./", ...).
bool is_root_mount_point(std::string_view mount_point);

}  // namespace korv::hardware
