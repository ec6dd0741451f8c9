#include "hardware/nvml.hpp"

#include <dlfcn.h>

#include <cstring>

namespace korv::hardware {
namespace {

// The library's C interface as far as it is used here: every call returns 0
// on success; a device is an opaque handle.
using NvmlReturn = int;
using NvmlDevice = void*;
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr unsigned kNameBufferSize = 96;

struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle) ::dlclose(handle);
  }
  template <class F>
  F* symbol(const char* name) const {
    return reinterpret_cast<F*>(::dlsym(handle, name));
  }
};

}  // namespace

std::optional<NvidiaDevices> nvidia_devices(std::span<const std::string_view> libraries) {
  Library lib;
  for (auto name : libraries) {
    lib.handle = ::dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle) break;
  }
  if (!lib.handle) return std::nullopt;

  auto init = lib.symbol<NvmlReturn()>("nvmlInit_v2");
  auto shutdown = lib.symbol<NvmlReturn()>("nvmlShutdown");
  auto get_count = lib.symbol<NvmlReturn(unsigned*)>("nvmlDeviceGetCount_v2");
  auto get_handle = lib.symbol<NvmlReturn(unsigned, NvmlDevice*)>("nvmlDeviceGetHandleByIndex_v2");
  auto get_name = lib.symbol<NvmlReturn(NvmlDevice, char*, unsigned)>("nvmlDeviceGetName");
  auto get_memory = lib.symbol<NvmlReturn(NvmlDevice, NvmlMemory*)>("nvmlDeviceGetMemoryInfo");
  if (!init || !shutdown || !get_count || !get_handle || !get_name || !get_memory) return std::nullopt;
  if (init() != 0) return std::nullopt;

  std::optional<NvidiaDevices> found;
  unsigned count = 0;
  NvmlDevice device = nullptr;
  char name[kNameBufferSize] = {};
  NvmlMemory memory{};
  if (get_count(&count) == 0 && count > 0 && get_handle(0, &device) == 0 &&
      get_name(device, name, kNameBufferSize) == 0 && get_memory(device, &memory) == 0) {
    found = NvidiaDevices{std::string(name, ::strnlen(name, kNameBufferSize)), memory.total, count};
  }
  shutdown();
  return found;
}

}  // namespace korv::hardware
