#include "chat/support_device.hpp"

#include <fstream>

#include "core/app_version.hpp"

namespace korv::support_device {
namespace {

// The processor family this build is for, in the names uname(2) uses.
constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

std::optional<std::string> first_value(const std::filesystem::path& file, std::string_view prefix) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    std::erase(value, '"');
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string os_version(const std::filesystem::path& os_release, const std::filesystem::path& lsb_release) {
  if (auto v = first_value(os_release, "VERSION_ID=")) return *v;
  if (auto v = first_value(lsb_release, "DISTRIB_RELEASE=")) return *v;
  return "unknown";
}

SupportDevice support_device_info(AppHandle&) {
  return SupportDevice{"linux", os_version(), std::string(kArchitecture), std::string(APP_VERSION)};
}

}  // namespace korv::support_device
