/*
 * Renders template text by scanning for "{{" and copying the stretches between tags; no parse tree
 * is built. TemplateRenderer::render runs the partial passes, then the section passes, then one
 * token pass. The first two kinds alternate between the buffers a_ and b_, and the last writes the
 * caller's string. Within a pass `copied` marks how far the input has been dealt with: the gap
 * before a tag is appended when the tag is replaced, the tail at the end.
 */
#include "website/template_engine.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "core/bounded_read.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"

namespace korv::website {

namespace {

constexpr int kPartialPasses = 5;
constexpr int kSectionPasses = 20;

// Neither '.' nor '/' is a name character, so an include cannot name a file outside the _partials
// folder.
bool is_partial_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// Without lower case, something like "{{item}}" in a page's script stays plain text.
bool is_token_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The next "{{" at or after `from`, or npos.
std::size_t next_open(std::string_view s, std::size_t from) {
  while (from + 1 < s.size()) {
    // The search leaves out the last byte, so s[i + 1] below is in range.
    const void* hit = std::memchr(s.data() + from, '{', s.size() - from - 1);
    if (!hit) return std::string_view::npos;
    std::size_t i = static_cast<const char*>(hit) - s.data();
    if (s[i + 1] == '{') return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

// Length of the run of name characters starting at i.
template <class Pred>
std::size_t name_length(std::string_view s, std::size_t i, Pred pred) {
  std::size_t n = 0;
  while (i + n < s.size() && pred(s[i + n])) ++n;
  return n;
}

// `i` may be npos (a find that failed): it must not wrap round to index 0.
bool closes_at(std::string_view s, std::size_t i) {
  return i < s.size() && s.size() - i >= 2 && s[i] == '}' && s[i + 1] == '}';
}

// A tag "{{" + lead + NAME + "}}" at i: the name, and the index after the tag.
struct NamedTag {
  std::string_view name;
  std::size_t end;
};
template <class Pred>
std::optional<NamedTag> named_tag(std::string_view s, std::size_t i, char lead, Pred pred) {
  if (i + 2 >= s.size() || s[i + 2] != lead) return std::nullopt;
  std::size_t n = name_length(s, i + 3, pred);
  if (n == 0 || !closes_at(s, i + 3 + n)) return std::nullopt;
  // For "{{>nav}}" at 0 the name starts at 3 and is 3 long, so end is 3 + 3 + 2 = 8.
  return NamedTag{s.substr(i + 3, n), i + 3 + n + 2};
}

// One pass of partial includes into `out`; false when no tag was found or
// the finished pass would be longer than `limit`.
template <class Lookup>
bool expand_partials(std::string_view s, Lookup&& partial, std::size_t limit, std::string& out) {
  out.clear();
  std::size_t copied = 0;
  bool found = false;
  for (std::size_t i = next_open(s, 0); i != std::string_view::npos;) {
    auto tag = named_tag(s, i, '>', is_partial_char);
    if (!tag) {
      // One step on, not two: in "{{{>nav}}" the tag begins at the second brace, and the first
      // stays as text.
      i = next_open(s, i + 1);
      continue;
    }
    found = true;
    out.append(s, copied, i - copied);
    out += partial(tag->name);
    // The first test keeps the subtraction in the second from wrapping. The rest of the input
    // counts at its present length. On false `out` is half written, and the caller goes on with
    // the previous text.
    if (out.size() > limit || s.size() - tag->end > limit - out.size()) return false;
    copied = tag->end;
    i = next_open(s, copied);
  }
  if (!found) return false;
  out.append(s, copied);
  return true;
}

// Looks at the third character only, so a malformed marker such as "{{#b" also ends a body and
// leaves the section around it unresolved.
bool is_section_marker(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && (s[i + 2] == '#' || s[i + 2] == '^' || s[i + 2] == '/');
}

// One pass of sections into `out`; false when no section was found.
bool resolve_sections(std::string_view s, const TokenMap& tokens, std::string& out) {
  out.clear();
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t i = next_open(s, 0); i != std::string_view::npos;) {
    std::optional<NamedTag> opener;
    if (i + 2 < s.size() && (s[i + 2] == '#' || s[i + 2] == '^')) opener = named_tag(s, i, s[i + 2], is_token_char);
    if (!opener) {
      i = next_open(s, i + 1);
      continue;
    }
    // The body runs to the next section marker, which must be a closer.
    std::size_t marker = next_open(s, opener->end);
    while (marker != std::string_view::npos && !is_section_marker(s, marker)) marker = next_open(s, marker + 1);
    std::optional<NamedTag> closer;
    if (marker != std::string_view::npos) closer = named_tag(s, marker, '/', is_token_char);
    if (!closer) {
      // Moves on to an inner opener. In "{{#A}}{{#B}}x{{/B}}{{/A}}" the body of A meets "{{#B"
      // first, so this pass resolves B and the next one A.
      i = next_open(s, i + 1);
      continue;
    }
    if (closer->name == opener->name) {
      changed = true;
      out.append(s, copied, i - copied);
      // '#' shows the body when the token is truthy, '^' when it is not: both are the case where
      // the two sides agree.
      bool shown = is_truthy(tokens, opener->name) == (s[i + 2] == '#');
      if (shown) out.append(s, opener->end, marker - opener->end);
      copied = closer->end;
    }
    // When the names differ `copied` has not moved, so opener, body and closer go out unchanged
    // with a later gap or the tail.
    i = next_open(s, closer->end);
  }
  if (!changed) return false;
  out.append(s, copied);
  return true;
}

// Not the opposite of is_truthy: "0" is not blank, so "{{N|default:5}}" gives "0" while "{{#N}}"
// drops its body.
bool blank(std::string_view value) { return unicode::trim_unicode_space(value).empty(); }

// Tokens, one pass into `out`; inserted text is not looked at again.
void substitute_tokens(std::string_view s, const TokenMap& tokens, std::string& out) {
  out.clear();
  std::size_t copied = 0;
  for (std::size_t i = next_open(s, 0); i != std::string_view::npos;) {
    std::size_t name_at = i + 2;
    std::size_t n = name_length(s, name_at, is_token_char);
    std::size_t after = name_at + n;
    std::optional<std::string_view> filter_text;
    bool url = false;
    bool matched = false;
    if (n > 0) {
      if (closes_at(s, after)) {
        matched = true;
        after += 2;
      } else {
        std::string_view rest = s.substr(after);
        // 9 and 5 are the lengths of the two filter prefixes; 0 means neither is there.
        std::size_t prefix = rest.starts_with("|default:") ? 9 : rest.starts_with("|url:") ? 5 : 0;
        if (prefix != 0) {
          url = prefix == 5;
          std::size_t text_at = after + prefix;
          // The text ends at the first '}', which a second must follow: "{{A|default:a}b}}" stays
          // as written.
          std::size_t brace = s.find('}', text_at);
          if (closes_at(s, brace)) {
            matched = true;
            filter_text = s.substr(text_at, brace - text_at);
            after = brace + 2;
          }
        }
      }
    }
    if (!matched) {
      i = next_open(s, i + 1);
      continue;
    }
    out.append(s, copied, i - copied);
    std::string_view value;
    if (auto it = tokens.find(s.substr(name_at, n)); it != tokens.end()) value = it->second;
    // An absent token left `value` empty, so it takes the fallback too. A value that is not blank
    // goes in untrimmed.
    if (blank(value)) value = filter_text.value_or(std::string_view());
    if (url) {
      // The fallback passes through here as well: "{{CITY|url:New York}}" gives "New+York" when
      // CITY is blank.
      for (char c : value) out += c == ' ' ? '+' : c;
    } else {
      out += value;
    }
    copied = after;
    i = next_open(s, copied);
  }
  out.append(s, copied);
}

}  // namespace

bool is_truthy(const TokenMap& tokens, std::string_view name) {
  auto it = tokens.find(name);
  if (it == tokens.end()) return false;
  std::string_view v = unicode::trim_unicode_space(it->second);
  return !(v.empty() || v == "0" || v == "null" || v == "false");
}

// Only a reference to `tokens` is kept, so the map must outlive the renderer.
TemplateRenderer::TemplateRenderer(const TokenMap& tokens, const std::filesystem::path& template_dir)
    : tokens_(tokens), partials_dir_(template_dir / "_partials") {}

// A file that cannot be used is remembered as "", so it is not tried again. The returned reference
// stays good while later partials are added, since a std::map does not move its elements.
const std::string& TemplateRenderer::partial(std::string_view name) {
  auto it = partials_.find(name);
  if (it != partials_.end()) return it->second;
  std::string content;
  auto bytes = files::read_regular_file(partials_dir_ / (std::string(name) + ".html"), kMaxTemplateFileBytes);
  if (bytes && utf8::is_valid_utf8(*bytes)) {
    content = std::move(*bytes);
  }
  return partials_.emplace(std::string(name), std::move(content)).first->second;
}

// `out` must not be the storage behind `text`: the token pass clears it while it may still be
// reading `text`.
void TemplateRenderer::render(std::string_view text, std::string& out) {
  if (next_open(text, 0) == std::string_view::npos) {
    out.assign(text);
    return;
  }
  // Each pass reads the current text and writes the other buffer.
  std::string_view current = text;
  std::string* spare = &a_;
  // Called only after a successful pass. The buffer that pass read from becomes the next one to
  // overwrite; a failed pass leaves `current` as it was.
  auto advance = [&] {
    current = *spare;
    spare = spare == &a_ ? &b_ : &a_;
  };
  auto lookup = [this](std::string_view name) -> const std::string& { return partial(name); };
  // Measured from the original text, so the growth of all passes together is bounded.
  const std::size_t limit = text.size() + kMaxPartialGrowth;
  for (int pass = 0; pass < kPartialPasses; ++pass) {
    // An unchanged text ends the loop early, as with a partial that holds nothing but its own tag.
    if (!expand_partials(current, lookup, limit, *spare) || *spare == current) break;
    advance();
  }
  // Running after the partials lets a section open in the page and close in a partial. Running
  // before the tokens keeps section tags inside a value from taking effect.
  for (int pass = 0; pass < kSectionPasses; ++pass) {
    if (!resolve_sections(current, tokens_, *spare)) break;
    advance();
  }
  substitute_tokens(current, tokens_, out);
}

std::string render(std::string_view text, const TokenMap& tokens, const std::filesystem::path& template_dir) {
  std::string out;
  TemplateRenderer(tokens, template_dir).render(text, out);
  return out;
}

}  // namespace korv::website
