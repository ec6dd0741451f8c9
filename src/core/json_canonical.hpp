#pragma once
// Recognises text that is already in the compact form json::dump writes:
// no white space between tokens, object keys in ascending byte order (each
// once), strings escaped as the writer escapes them and numbers as the writer
// writes them back. Such text needs no parse-and-write round trip: a member's
// slice can be handed on as it stands. Anything else (including text that is
// not JSON at all) is simply "not canonical", and the caller takes the full
// road, with the reader's own messages.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::json {

// For a canonical object (white space allowed around it): the raw text of
// the member with this key, or an empty view when the key is absent.
struct CanonicalObject {
  std::string_view text;  // the object itself, without the white space around it
  std::vector<std::pair<std::string_view, std::string_view>> members;  // top level: key (as written), value
  std::string_view member(std::string_view key) const;
};

// The object when `text` holds exactly one canonical JSON object, else nothing.
std::optional<CanonicalObject> canonical_object(std::string_view text);

}  // namespace korv::json
