// A stand-in for the NVIDIA Management Library with the six entry points the
// hardware report calls. Its answers come from the environment:
//   KORV_FAKE_NVML_COUNT  device count (default 1)
//   KORV_FAKE_NVML_NAME   device name (default "GeForce RTX 4090")
//   KORV_FAKE_NVML_TOTAL  total memory of device 0 in bytes (default 24 GiB)
//   KORV_FAKE_NVML_FAIL   the call that fails: init, count, handle, name or memory
// Every call is appended to the file KORV_FAKE_NVML_LOG names, one name a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Memory {
  unsigned long long total, free, used;
};

int g_device_token;

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int answer(const char* call) {
  if (const char* log = std::getenv("KORV_FAKE_NVML_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", call);
      std::fclose(f);
    }
  }
  return std::strcmp(env("KORV_FAKE_NVML_FAIL", ""), call) == 0 ? 999 : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() { return answer("init"); }
__attribute__((visibility("default"))) int nvmlShutdown() { return answer("shutdown"); }

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned* count) {
  if (int rc = answer("count")) return rc;
  *count = static_cast<unsigned>(std::strtoul(env("KORV_FAKE_NVML_COUNT", "1"), nullptr, 10));
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  if (int rc = answer("handle")) return rc;
  *device = &g_device_token;
  return index == 0 ? 0 : 2;
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void* device, char* name, unsigned length) {
  if (int rc = answer("name")) return rc;
  std::snprintf(name, length, "%s", env("KORV_FAKE_NVML_NAME", "GeForce RTX 4090"));
  return device == &g_device_token ? 0 : 2;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(void* device, Memory* memory) {
  if (int rc = answer("memory")) return rc;
  memory->total = std::strtoull(env("KORV_FAKE_NVML_TOTAL", "25769803776"), nullptr, 10);
  memory->used = 0;
  memory->free = memory->total;
  return device == &g_device_token ? 0 : 2;
}

}
