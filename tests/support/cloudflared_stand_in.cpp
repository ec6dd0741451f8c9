#include "support/cloudflared_stand_in.hpp"

#include <fstream>
#include <string>

#include "support/test_paths.hpp"

namespace korv::test {

namespace fs = std::filesystem;

void install_cloudflared_stand_in(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const char* f : {"calls.jsonl", "script.json", "forwarded", "flooded", "go"}) fs::remove(folder / f, ec);
  fs::remove(folder / name, ec);
  fs::create_directories(folder);
  fs::copy_file(fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in", folder / name);
}

void script_cloudflared(const fs::path& folder, const Json& script) {
  std::ofstream(folder / "script.json") << json::dump(script);
}

int last_cloudflared_pid(const fs::path& folder) {
  std::ifstream in(folder / "calls.jsonl");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  // A line the stand-in is still writing does not parse yet.
  Json call = Json::parse(last, nullptr, false);
  return call.is_object() && call.contains("pid") ? call["pid"].get<int>() : -1;
}

}  // namespace korv::test
