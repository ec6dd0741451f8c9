#pragma once
// "HEARTBEAT.md": an optional YAML front matter with the heartbeat's settings,
// then a Markdown body whose checklist items ("- [ ] text") are the checks a
// heartbeat cycle hands to the agent. The loader reads the file anew each
// time and returns a complete result or one error text; it writes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "heartbeat/active_hours.hpp"

namespace korv::heartbeat {

// The largest "HEARTBEAT.md" read (1 MiB): a checklist is a page of text, and
// anything larger fails as a read rather than filling memory.
inline constexpr std::size_t kMaxHeartbeatFileBytes = 1 << 20;

struct HeartbeatConfig {
  std::uint64_t interval = 30;  // minutes between cycles
  bool show_ok = false;         // announce OK cycles too
  bool show_alerts = true;
  bool use_indicator = true;
  bool enabled = true;
  std::string default_target = "ui";
  std::optional<ActiveHours> active_hours;
};

struct HeartbeatCheck {
  std::string id;    // slug of text
  std::string text;  // bracketed segments removed, trimmed
  std::optional<std::string> target;
  std::optional<std::string> channel;
  std::optional<std::string> emoji;
  std::optional<std::string> schedule;
  bool pending = false;  // the box is unticked
};

struct HeartbeatFile {
  HeartbeatConfig config;
  std::vector<HeartbeatCheck> checks;
};

// The file in the workspace folder, else in its ".korv", else in its ".zarn"
// subfolder; the defaults and no checks when there is none.
Result<HeartbeatFile> load_heartbeat_config(std::string_view workspace);

// The settings and checks of the file's text (UTF-8).
Result<HeartbeatFile> read_heartbeat_text(std::string_view text);

// The settings of one front matter text (the reader's message on failure,
// without the "Failed to parse HEARTBEAT frontmatter" prefix).
Result<HeartbeatConfig> read_front_matter(std::string_view yaml);

// The checks of a body text, in order.
std::vector<HeartbeatCheck> read_checklist(std::string_view body);

// The value of the first "[tag=value]" in the text.
std::optional<std::string> extract_tag(std::string_view raw, std::string_view tag);

}  // namespace korv::heartbeat
