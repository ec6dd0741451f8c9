#include "heartbeat/heartbeat_file.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>

#include "core/bounded_read.hpp"
#include "core/sys_error.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"
#include "files/caller_item.hpp"

namespace korv::heartbeat {
namespace {

namespace fs = std::filesystem;

// RE2's \s is ASCII only; the checklist is split at any Unicode white space
// (the White_Space property), line breaks included.
#define KORV_WS R"([\t\n\x{0B}\x{0C}\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
const RE2& item_pattern() {
  static const RE2 re("(?m)^" KORV_WS "*[-*]" KORV_WS "+\\[([ xX])\\]" KORV_WS "+(.*?)" KORV_WS "*$");
  return re;
}
#undef KORV_WS

const RE2& bracket_pattern() {
  static const RE2 re(R"(\[[^\]]+\])");
  return re;
}

std::string slug(std::string_view text) {
  std::string id;
  bool in_run = false;
  for (unsigned char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      id += static_cast<char>(letter ? (c | 0x20) : c);
      in_run = false;
    } else if (!in_run) {
      // Every byte of a multi-byte character lands here: one run, one "-".
      id += '-';
      in_run = true;
    }
  }
  const auto first = id.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return id.substr(first, id.find_last_not_of('-') - first + 1);
}

// ---- front matter ----------------------------------------------------------

struct YamlError {
  std::string message;
};

std::string position(const YAML::Node& node) {
  const auto mark = node.Mark();
  if (mark.line < 0) return {};
  // The front matter's first line is the file's second.
  return fmt::format(" at line {} column {}", mark.line + 2, mark.column + 1);
}

bool plain(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

std::optional<bool> plain_bool(const YAML::Node& node) {
  if (!plain(node)) return std::nullopt;
  const auto& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A plain integer: decimal with an optional sign, or 0x / 0o forms.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<Integer> plain_integer(const YAML::Node& node) {
  if (!plain(node)) return std::nullopt;
  std::string_view s = node.Scalar();
  Integer n;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    n.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.starts_with("0x")) base = 16, s.remove_prefix(2);
  else if (s.starts_with("0o")) base = 8, s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) n.overflow = true;
    n.magnitude = n.magnitude * base + digit;
  }
  return n;
}

// How a value is named in a type error, as the JSON reader names them.
std::string describe(const YAML::Node& node) {
  if (node.IsNull()) return "null";
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  if (auto b = plain_bool(node)) return fmt::format("boolean `{}`", *b);
  if (plain_integer(node)) return fmt::format("integer `{}`", node.Scalar());
  if (plain(node)) {
    const std::string& s = node.Scalar();
    if (s.find_first_not_of("+-0123456789.eE") == std::string::npos && s.find_first_of("0123456789") != std::string::npos)
      return fmt::format("floating point `{}`", s);
  }
  return fmt::format("string \"{}\"", node.Scalar());
}

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected) {
  throw YamlError{fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position(node))};
}

template <class Unsigned>
Unsigned read_unsigned(const YAML::Node& node, std::string_view expected) {
  auto n = plain_integer(node);
  if (!n) invalid_type(node, expected);
  if (n->negative && n->magnitude != 0)
    throw YamlError{fmt::format("invalid value: integer `-{}`, expected {}{}", n->magnitude, expected, position(node))};
  if (n->overflow || n->magnitude > std::numeric_limits<Unsigned>::max())
    throw YamlError{fmt::format("invalid value: integer `{}`, expected {}{}", node.Scalar(), expected, position(node))};
  return static_cast<Unsigned>(n->magnitude);
}

bool read_bool(const YAML::Node& node) {
  auto b = plain_bool(node);
  if (!b) invalid_type(node, "a boolean");
  return *b;
}

std::string read_text(const YAML::Node& node) {
  if (!node.IsScalar()) invalid_type(node, "a string");
  return node.Scalar();
}

// Walks a mapping's members; each known key at most once.
template <class OnKey>
void members(const YAML::Node& map, std::initializer_list<std::string_view> known, OnKey&& on_key) {
  std::set<std::string, std::less<>> seen;
  for (const auto& pair : map) {
    const YAML::Node key = pair.first;
    if (!key.IsScalar()) invalid_type(key, "field identifier");
    const std::string& name = key.Scalar();
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    if (!seen.insert(name).second) throw YamlError{fmt::format("duplicate field `{}`{}", name, position(key))};
    on_key(name, YAML::Node(pair.second));
  }
}

ActiveHours read_active_hours(const YAML::Node& node) {
  if (!node.IsMap()) invalid_type(node, "struct ActiveHours");
  std::optional<std::string> start, end;
  ActiveHours hours;
  members(node, {"start", "end", "timezone", "daysOfWeek"}, [&](const std::string& key, const YAML::Node& value) {
    if (key == "start") start = read_text(value);
    else if (key == "end") end = read_text(value);
    else if (value.IsNull()) return;
    else if (key == "timezone") hours.timezone = read_text(value);
    else {
      if (!value.IsSequence()) invalid_type(value, "a sequence");
      std::vector<std::uint32_t> days;
      for (const auto& day : value) days.push_back(read_unsigned<std::uint32_t>(day, "u32"));
      hours.days_of_week = std::move(days);
    }
  });
  if (!start) throw YamlError{fmt::format("missing field `start`{}", position(node))};
  if (!end) throw YamlError{fmt::format("missing field `end`{}", position(node))};
  hours.start = std::move(*start);
  hours.end = std::move(*end);
  return hours;
}

// Blank lines, comments and document markers only.
bool no_content(std::string_view yaml) {
  std::size_t at = 0;
  while (at <= yaml.size()) {
    auto nl = yaml.find('\n', at);
    if (nl == std::string_view::npos) nl = yaml.size();
    auto line = unicode::trim_unicode_space(yaml.substr(at, nl - at));
    if (!line.empty() && !line.starts_with('#') && line != "---" && line != "...") return false;
    at = nl + 1;
  }
  return true;
}

// ---- the file --------------------------------------------------------------

// The first candidate there is (a folder of that name too), found on the
// resolver's walk from the workspace the caller named: a link of another
// user in a shared folder, on the way or at the name, is refused rather than
// followed, so no one else's checklist reaches the owner's agent.
Result<std::optional<file_browser::CallerItem>> find_file(const fs::path& workspace) {
  for (const fs::path& candidate :
       {workspace / "HEARTBEAT.md", workspace / ".korv" / "HEARTBEAT.md", workspace / ".zarn" / "HEARTBEAT.md"}) {
    auto item = file_browser::find_item(candidate.native(), files::AtEnd::Follow);
    if (!item) {
      // Where a metadata read would fail too, the next candidate is looked at.
      const std::string& why = item.error();
      if (file_browser::names_nothing(why) || why == errno_text(EACCES) || why == errno_text(ELOOP)) continue;
      return fail(std::move(item.error()));
    }
    if (item->followed) return std::optional<file_browser::CallerItem>(std::move(*item));
  }
  return std::optional<file_browser::CallerItem>();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<HeartbeatConfig> read_front_matter(std::string_view yaml) {
  HeartbeatConfig config;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsNull() && no_content(yaml)) return config;
    if (!root.IsMap()) invalid_type(root, "struct HeartbeatFrontmatter");
    members(root, {"interval", "showOk", "showAlerts", "useIndicator", "enabled", "defaultTarget", "activeHours"},
            [&](const std::string& key, const YAML::Node& value) {
              if (value.IsNull()) return;  // keeps the default
              if (key == "interval") config.interval = read_unsigned<std::uint64_t>(value, "u64");
              else if (key == "showOk") config.show_ok = read_bool(value);
              else if (key == "showAlerts") config.show_alerts = read_bool(value);
              else if (key == "useIndicator") config.use_indicator = read_bool(value);
              else if (key == "enabled") config.enabled = read_bool(value);
              else if (key == "defaultTarget") config.default_target = read_text(value);
              else config.active_hours = read_active_hours(value);
            });
  } catch (const YamlError& e) {
    return fail(e.message);
  } catch (const YAML::Exception& e) {
    return fail(std::string(e.what()));
  }
  return config;
}

std::optional<std::string> extract_tag(std::string_view raw, std::string_view tag) {
  const RE2 re("\\[" + RE2::QuoteMeta(re2::StringPiece(tag.data(), tag.size())) + "=([^\\]]+)\\]");
  if (!re.ok()) return std::nullopt;
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), re, &value)) return std::nullopt;
  return std::string(value.data(), value.size());
}

std::vector<HeartbeatCheck> read_checklist(std::string_view body) {
  std::vector<HeartbeatCheck> checks;
  const re2::StringPiece input(body.data(), body.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Matching from a position inside the whole text keeps ^ at line starts only.
  while (pos <= body.size() && item_pattern().Match(input, pos, body.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - body.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
    const std::string_view raw(groups[2].data(), groups[2].size());
    HeartbeatCheck check;
    check.pending = groups[1] == " ";
    check.target = extract_tag(raw, "target");
    check.channel = extract_tag(raw, "channel");
    check.emoji = extract_tag(raw, "emoji");
    check.schedule = extract_tag(raw, "schedule");
    std::string text(raw);
    RE2::GlobalReplace(&text, bracket_pattern(), "");
    check.text = std::string(unicode::trim_unicode_space(text));
    check.id = slug(check.text);
    checks.push_back(std::move(check));
  }
  return checks;
}

Result<HeartbeatFile> load_heartbeat_config(std::string_view workspace) {
  auto found = find_file(fs::path(std::string(workspace)));
  if (!found) return fail("Failed to read HEARTBEAT.md: {}", found.error());
  if (!*found) return HeartbeatFile{};
  // Only a regular file, opened without blocking: a FIFO or a device in its
  // place fails at once instead of holding the window or filling memory.
  auto bytes = file_browser::read_item(**found, kMaxHeartbeatFileBytes);
  if (!bytes) return fail("Failed to read HEARTBEAT.md: {}", bytes.error().message);
  if (!utf8::is_valid_utf8(*bytes)) return fail("Failed to read HEARTBEAT.md: stream did not contain valid UTF-8");
  return read_heartbeat_text(*bytes);
}

Result<HeartbeatFile> read_heartbeat_text(std::string_view text) {
  HeartbeatFile result;
  std::string body_text;
  std::string_view body = text;
  const auto lines = lines_of(text);
  if (!lines.empty() && unicode::trim_unicode_space(lines[0]) == "---") {
    std::size_t close = 1;
    while (close < lines.size() && unicode::trim_unicode_space(lines[close]) != "---") ++close;
    auto config = read_front_matter(join(lines, 1, close));
    if (!config) return fail("Failed to parse HEARTBEAT frontmatter: {}", config.error());
    result.config = std::move(*config);
    body_text = close < lines.size() ? join(lines, close + 1, lines.size()) : std::string();
    body = body_text;
  }
  result.checks = read_checklist(body);
  return result;
}

}  // namespace korv::heartbeat
