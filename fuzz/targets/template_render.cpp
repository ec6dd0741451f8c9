// The website template engine against any template text, with a fixed token
// map and a partials folder whose partials include themselves.
// Properties:
//  - a text without "{{" comes back unchanged;
//  - the output stays bounded: partials add at most the expansion cap, and
//    tokens at most their longest value per tag.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "targets.hpp"
#include "website/template_engine.hpp"

namespace korv::fuzz {
namespace {

namespace fs = std::filesystem;

// A template folder of its own for this process, removed at exit.
class PartialsFolder {
 public:
  PartialsFolder() {
    std::string name = (fs::temp_directory_path() / "korv-template-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr, "no temporary folder for the partials");
    root_ = name;
    std::error_code ec;
    fs::create_directories(root_ / "_partials", ec);
    check(!ec, "no partials folder");
    write("a.html", "<{{>a}}{{#A}}a{{/A}}>");
    write("b.html", "{{>a}}{{>b}}{{>b}}{{T}}");
    write("bad.html", "\xff{{>bad}}");
  }
  ~PartialsFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  void write(const char* name, std::string_view text) {
    check(files::write_file(root_ / "_partials" / name, text).has_value(), "a partial that cannot be written");
  }
  fs::path root_;
};

const website::TokenMap& tokens() {
  static const website::TokenMap map = {{"A", "1"}, {"B", "false"}, {"T", "{{A}} a b"}, {"S", "  "}, {"Z", "0"}};
  return map;
}

}  // namespace

void template_render(std::string_view input) {
  static const PartialsFolder folder;
  const std::string out = website::render(input, tokens(), folder.root());
  if (input.find("{{") == std::string_view::npos) check(out == input, "a text without tags that changed");
  check(out.size() <= input.size() * 17 + website::kMaxPartialGrowth, "an output past its bound");
}

}  // namespace korv::fuzz
