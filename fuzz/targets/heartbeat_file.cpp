// The heartbeat file's text against any bytes: its front matter alone and the
// whole file (front matter, then the checklist) when the bytes are UTF-8, as
// the loader only hands it such text.
// Properties:
//  - a failure is a text, never an escaping exception or a crash;
//  - a failure of the whole file names the front matter;
//  - each check has a slug id of a-z, 0-9 and inner "-" only.
#include <string>

#include "core/utf8_text.hpp"
#include "heartbeat/heartbeat_file.hpp"
#include "targets.hpp"

namespace korv::fuzz {

void heartbeat_file(std::string_view input) {
  const auto config = heartbeat::read_front_matter(input);
  if (!config) check(!config.error().empty(), "a front matter failure without a text");
  if (!utf8::is_valid_utf8(input)) return;
  const auto file = heartbeat::read_heartbeat_text(input);
  if (!file) {
    check(file.error().starts_with("Failed to parse HEARTBEAT frontmatter: "),
          "a file failure that is not the front matter's");
    return;
  }
  for (const auto& item : file->checks) {
    for (char c : item.id)
      check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "a check id out of its alphabet");
    check(!item.id.starts_with('-') && !item.id.ends_with('-'), "a check id with an outer -");
  }
}

}  // namespace korv::fuzz
