#include "node/node_location.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/resource_dir.hpp"
#include "core/trusted_programs.hpp"
#include "core/utf8_text.hpp"

namespace korv::node {
namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  // "Exists" is "its metadata can be read": kind and permissions do not matter.
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string display(const fs::path& p) { return utf8::utf8_lossy(p.native()); }

// A runtime runs as this user with the credential service's token in its
// environment: it is taken only from where no one else could have put it.
// One there that lacks the right to run is still taken: its start then
// says why.
bool trusted_runtime(const fs::path& candidate) {
  const auto judged = programs::judge_program(candidate);
  if (judged.trusted() || judged.kind == programs::Judgement::NotExecutable) return true;
  if (judged.kind != programs::Judgement::Missing)
    std::fprintf(stderr, "[Node] runtime passed over: %s: %s\n", display(candidate).c_str(), judged.reason.c_str());
  return false;
}

// The parent as the platform sees it: "/" and "" have none.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

std::optional<fs::path> exe_folder(const LocationInputs& in) {
  if (!in.exe) return std::nullopt;
  return parent_of(*in.exe);
}

// The source checkout this file was built from (its src/ folder), so that a
// development build finds dist/ at the checkout's root through "..".
fs::path recorded_checkout() { return fs::path(KORV_SOURCE_DIR_VALUE) / "src"; }

}  // namespace

bool development_run() {
#if defined(KORV_DEV_BUILD) && KORV_DEV_BUILD
  return true;
#else
  const char* dev = std::getenv("KORV_DEV");
  return dev && std::string_view(dev) == "1";
#endif
}

LocationInputs LocationInputs::from_process() {
  LocationInputs in;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) in.exe_error = ec.message();
  else in.exe = exe;
  in.resource_dir = resources::resource_dir();
  fs::path cwd = fs::current_path(ec);
  if (!ec) in.cwd = cwd;
  in.search_path = programs::process_search_path();
  in.development = development_run();
  if (in.development) in.dev_checkout = recorded_checkout();
  return in;
}

std::string find_node_on_system(const LocationInputs& in) {
  for (const auto& candidate : in.system_nodes) {
    if (trusted_runtime(candidate)) return display(candidate);
  }
  auto found = programs::find_on_path("node", in.search_path);
  if (!found.passed_over.empty())
    std::fprintf(stderr, "[Node] node: %s\n", found.passed_over_text().c_str());
  return found.found ? display(*found.found) : "node";
}

namespace {

// The development script, `tested` naming the places already looked at, so
// that the refusal lists every place looked at, in order.
Result<std::string> dev_api_path(const LocationInputs& in, std::vector<std::string> tested) {
  if (!in.exe) return fail("Cannot locate exe: {}", in.exe_error);
  std::vector<fs::path> bases;
  if (in.cwd) bases.push_back(*in.cwd);
  if (in.dev_checkout && !in.dev_checkout->empty()) bases.push_back(*in.dev_checkout / "..");
  std::optional<fs::path> ancestor = *in.exe;
  for (int i = 0; i < 4 && ancestor; ++i) ancestor = parent_of(*ancestor);
  if (ancestor) bases.push_back(*ancestor);

  for (const auto& base : bases) {
    for (const fs::path& candidate : {base / "dist" / "bundle" / "index.js", base / "dist" / "api.js"}) {
      if (present(candidate)) return display(candidate);
      tested.push_back(display(candidate));
    }
  }
  return fail("Node API not found. Expected one of:\n  {}\nRun: npm run bundle:backend", fmt::join(tested, "\n  "));
}

}  // namespace

Result<std::string> resolve_dev_api_path(const LocationInputs& in) { return dev_api_path(in, {}); }

Result<NodeAndApi> resolve_node_and_api(const LocationInputs& in) {
  const auto folder = exe_folder(in);
  NodeAndApi found;

  if (folder && trusted_runtime(*folder / "bundled-node" / "node")) {
    found.runtime = display(*folder / "bundled-node" / "node");
  } else if (in.resource_dir && trusted_runtime(*in.resource_dir / "bundled-node" / "node")) {
    found.runtime = display(*in.resource_dir / "bundled-node" / "node");
  } else {
    found.runtime = find_node_on_system(in);
  }

  std::vector<std::string> tested;
  for (const auto& base : {folder, in.resource_dir}) {
    if (!base) continue;
    fs::path candidate = *base / "bundle" / "index.js";
    if (present(candidate)) {
      found.program = display(candidate);
      return found;
    }
    tested.push_back(display(candidate));
  }
  if (!in.development) {
    // An installed program runs only the script it ships.
    return fail("Node API not found. Expected one of:\n  {}\nRun: npm run bundle:backend", fmt::join(tested, "\n  "));
  }
  auto dev = dev_api_path(in, std::move(tested));
  if (!dev) return fail(std::move(dev.error()));
  found.program = std::move(*dev);
  return found;
}

Result<NodeAndApi> resolve_node_and_api() { return resolve_node_and_api(LocationInputs::from_process()); }

}  // namespace korv::node
