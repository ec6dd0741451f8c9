#pragma once
// The first NVIDIA graphics card, through the NVIDIA Management Library
// opened at run time. Any failure (no library, no device, an error from any
// call) means no card; the library is shut down and closed again each time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korv::hardware {

struct NvidiaDevices {
  std::string name;          // device 0's name as the library reports it
  std::uint64_t total_memory = 0;  // device 0, bytes
  std::uint32_t count = 0;   // devices the library reports
};

// Driver installs ship only the versioned name; the bare one comes with the
// development files.
inline constexpr std::string_view kNvmlLibraries[] = {"libnvidia-ml.so.1", "libnvidia-ml.so"};

// The first library of `libraries` that opens is asked.
std::optional<NvidiaDevices> nvidia_devices(std::span<const std::string_view> libraries = kNvmlLibraries);

}  // namespace korv::hardware
