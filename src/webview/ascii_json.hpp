#pragma once
// JSON text with every character outside ASCII written as a \u escape.
//
// WebKit carries a string between our process and the page with one byte per
// character when all of them are Latin-1, else with two, and the bytes
// carried are most of what a large answer costs. Prose that is mostly ASCII
// with a few other characters is far smaller escaped to pure ASCII, which
// JavaScriptCore also takes without decoding UTF-8; the page's JSON.parse
// undoes the escapes for less than that saves.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korv::webview {

struct AsciiJson {
  std::string text;
  std::size_t utf16_units = 0;  // of the text as it came: what the two-byte form carries
};

// JSON text holds characters outside ASCII only inside strings, where an
// escape stands for the same character. Nothing when `json` is not UTF-8, or
// when such a character follows a backslash: that text is not JSON, and its
// escaped form would be.
std::optional<AsciiJson> ascii_json(std::string_view json);

// The JSON text of a string, likewise in pure ASCII; `utf16_units` counts
// the string's own characters. Nothing when `text` is not UTF-8.
std::optional<AsciiJson> ascii_json_string(std::string_view text);

// Whether the escaped form carries fewer bytes than the two-byte form.
inline bool ascii_is_smaller(const AsciiJson& a) { return a.text.size() < 2 * a.utf16_units; }

}  // namespace korv::webview
