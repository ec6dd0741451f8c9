#include "workspace_pilot/runtime_mode.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"
#include "workspace_pilot/local_worker_business.hpp"

namespace korv::runtime_mode {

std::string profile_name() { return ".korv"; }
std::string credential_service() { return "korvane"; }

Status allow_local_workers() {
  auto home = files::home_dir();
  if (!home) return fail("Home directory unavailable");
  auto path = *home / profile_name() / "runtime-mode.json";

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("Cannot verify runtime mode; local workers are blocked");
  }
  if (!S_ISREG(st.st_mode)) return fail("Cannot verify runtime mode; local workers are blocked");

  auto bytes = files::read_file(path);
  if (!bytes) return fail("Cannot read runtime mode; local workers are blocked");
  // The file is read as raw bytes: a byte-order mark is not skipped, so it
  // makes the document invalid.
  if (bytes->starts_with("\xEF\xBB\xBF")) return fail("Invalid runtime mode; local workers are blocked");
  auto value = json::parse(*bytes, json::ReadOptions{.positions = false});
  if (!value) return fail("Invalid runtime mode; local workers are blocked");

  const Json* version = nullptr;
  if (value->is_object())
    if (auto it = value->find("version"); it != value->end()) version = &*it;
  bool version_one = version && (version->is_number_unsigned() || version->is_number_integer()) &&
                     version->get<std::int64_t>() == 1;
  if (!version_one) return fail("Invalid runtime mode version; local workers are blocked");

  auto mode = value->find("mode");
  if (mode != value->end() && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "client-only") return fail("This device is a remote client; local server workers are disabled");
    if (text == "desktop") return {};
  }
  return fail("Invalid runtime mode; local workers are blocked");
}

Result<bool> allow_selected_business_workers() {
  if (auto allowed = allow_local_workers(); !allowed) return fail(std::move(allowed.error()));
  auto home = files::home_dir();
  if (!home) return fail("Home directory unavailable");
  return local_worker_business::selected_business_is_local(*home / profile_name());
}

Json status() {
  bool allowed = allow_local_workers().has_value();
  bool transfer = allow_local_workers().has_value();
  return Json{{"accountScoped", false},
              {"businessTaskTransferVersion", transfer ? 1 : 0},
              {"clientOnly", false},
              {"localWorkersAllowed", allowed}};
}

}  // namespace korv::runtime_mode
