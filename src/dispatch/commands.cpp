// The commands of the application shell.
#include "credentials/signup_attribution.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/home_dir_command.hpp"
#include "platform/opener.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::dispatch {
namespace {

Status open_url(const std::string& url) {
  auto opened = opener::open_with_desktop(url);
  if (!opened) return fail("Failed to open URL: {}", opened.error());
  return {};
}

Result<Json> collect_signup_attribution() { return signup_attribution::receive(); }

}  // namespace

void register_commands(CommandTable& t) {
  // The desktop's opener is given the address alone.
  t.sync_off_window("open_url", {"url"}, &open_url).touches_nothing();
  // The home folder is fixed for the run.
  t.sync("get_home_dir", {}, &get_home_dir).touches_nothing();
  // A browser page and a loopback listener; nothing is kept.
  t.async("collect_signup_attribution", {}, &collect_signup_attribution).touches_nothing();
  // "runtime-mode.json" of the data folder, which no command writes.
  t.sync("runtime_mode_status", {}, &runtime_mode::status).reads(Store::DataFolder);
}

}  // namespace korv::dispatch
