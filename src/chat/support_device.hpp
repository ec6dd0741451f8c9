#pragma once
// The device report of the support desk. Its IPC command `support_device_info`
// belongs to the support desk's table section (the chat subsystem registers it
// with this body: t.sync("support_device_info", {}, &support_device::support_device_info)).
#include <filesystem>
#include <string>

#include "core/app_handle.hpp"
#include "core/json.hpp"

namespace korv::support_device {

struct SupportDevice {
  std::string platform;
  std::string os_version;
  std::string architecture;
  std::string app_version;
};

SupportDevice support_device_info(AppHandle& app);

// VERSION_ID of os-release, else DISTRIB_RELEASE of lsb-release (double quotes
// removed), else "unknown".
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release",
                       const std::filesystem::path& lsb_release = "/etc/lsb-release");

}  // namespace korv::support_device

template <>
struct korv::json::Record<korv::support_device::SupportDevice> {
  using T = korv::support_device::SupportDevice;
  static constexpr std::string_view name = "SupportDevice";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("platform", &T::platform), korv::json::field("osVersion", &T::os_version),
                      korv::json::field("architecture", &T::architecture),
                      korv::json::field("appVersion", &T::app_version));
};
