#include "chat/skills.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "data/name_rules.hpp"
#include "files/caller_item.hpp"
#include "node/node_api.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kNoHome = "Cannot determine home directory";

Result<fs::path> skills_dir() {
  store_door::read(Store::Skills);
  auto home = data::home_folder();
  if (!home) return fail(std::string(kNoHome));
  return *home / ".korv" / "skills";
}

// An absent workspace folder is left out of the argument list altogether.
std::vector<std::string> with_workspace(std::vector<std::string> args, const std::optional<std::string>& dir) {
  if (dir) args.push_back(*dir);
  return args;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the link at `link` resolves to a place inside `root` (both made
// absolute and free of links first). A dangling link leads nowhere inside.
bool leads_inside(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return b == base.end() && t != target.end();
}

// The workspace folder goes to the Node program as its text, judged first:
// another user's link in a shared folder on the way is refused.
Status judge_workspace(const std::optional<std::string>& dir) {
  return dir ? file_browser::judge_folder_for_child(*dir) : Status();
}

}  // namespace

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || !utf8::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = utf8::next_code_point(name, i);
    if (c != U'-' && c != U'_' && !data::is_letter_or_digit(c)) return false;
  }
  return true;
}

Result<std::vector<SkillSummary>> list_skills(const std::optional<std::string>& workspace_dir) {
  if (auto judged = judge_workspace(workspace_dir); !judged) return fail(std::move(judged.error()));
  return node::call_data<std::vector<SkillSummary>>(with_workspace({"list-skills"}, workspace_dir));
}

Result<SkillDetail> get_skill(const std::string& name, const std::optional<std::string>& workspace_dir) {
  if (auto judged = judge_workspace(workspace_dir); !judged) return fail(std::move(judged.error()));
  return node::call_data<SkillDetail>(with_workspace({"get-skill", name}, workspace_dir));
}

Result<Json> skill_rag_init(const std::optional<std::string>& workspace_dir) {
  if (!workspace_dir || workspace_dir->empty())
    return node::call_data<Json>(with_workspace({"skill-rag-init"}, workspace_dir));
  // The Node program builds its index in the workspace, whose text it gets
  // as it came; nothing is made here. The folder is judged first on the
  // resolver's walk (another user's link in a shared folder on the way is
  // refused) and held while Node runs, so its identity cannot pass to
  // another folder meanwhile; when Node ends the path is walked again, and
  // where it leads to another folder now (swapped, moved, removed, or
  // through a link refused now), the answer says so.
  auto held = files::open_folder(*workspace_dir);
  if (!held && files::is_link_refusal(held.error())) return fail(std::move(held.error()));
  std::optional<std::pair<dev_t, ino_t>> before;
  if (struct stat st {}; held && ::fstat(held->fd.get(), &st) == 0) before.emplace(st.st_dev, st.st_ino);
  auto out = node::run_node_api({"skill-rag-init", *workspace_dir});
  auto after_walk = files::open_folder(*workspace_dir);
  std::optional<std::pair<dev_t, ino_t>> after;
  if (struct stat st {}; after_walk && ::fstat(after_walk->fd.get(), &st) == 0) after.emplace(st.st_dev, st.st_ino);
  const bool refused_now = !after_walk && files::is_link_refusal(after_walk.error());
  if (refused_now || (before && before != after))
    return fail("The workspace folder {} was replaced while the skill index was being built{}; the index may have "
                "been written elsewhere",
                utf8::utf8_lossy(*workspace_dir), refused_now ? fmt::format(" ({})", after_walk.error()) : "");
  if (!out) return fail(std::move(out.error()));
  return node::unwrap_data<Json>(*out);
}

Result<SkillRagQueryResult> skill_rag_query(const std::string& user_message,
                                            const std::optional<std::string>& workspace_dir) {
  if (auto judged = judge_workspace(workspace_dir); !judged) return fail(std::move(judged.error()));
  return node::call_data<SkillRagQueryResult>(with_workspace({"skill-rag-query", user_message}, workspace_dir));
}

Status save_skill(const std::string& name, const std::string& content) {
  if (!is_valid_skill_name(name))
    return fail("Skill name must be non-empty and contain only letters, numbers, hyphens, or underscores.");
  store_door::change(Store::Skills);
  auto root = skills_dir();
  if (!root) return fail(std::move(root.error()));
  const fs::path folder = *root / name;
  if (auto made = files::create_dirs(folder); !made) return fail("Failed to create skill directory: {}", made.error());
  // A link planted in the skills folder must not carry the write elsewhere.
  if (is_link(folder) && !leads_inside(folder, *root))
    return fail("Failed to create skill directory: {} is a symbolic link leading outside the skills folder",
                folder.string());
  const fs::path file = folder / "SKILL.md";
  if (is_link(file) && !leads_inside(file, *root))
    return fail("Failed to write SKILL.md: {} is a symbolic link leading outside the skills folder", file.string());
  // Readers (the Node program) see the old document or the new, never a part.
  if (auto written = files::write_atomic(file, content, 0600); !written)
    return fail("Failed to write SKILL.md: {}", written.error());
  return {};
}

Status delete_skill(const std::string& name) {
  if (!is_valid_skill_name(name)) return fail("Invalid skill name.");
  store_door::change(Store::Skills);
  auto root = skills_dir();
  if (!root) return fail(std::move(root.error()));
  const fs::path folder = *root / name;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail("Skill not found.");
  struct stat own {};
  if (::lstat(folder.c_str(), &own) != 0) return fail("Failed to delete skill: {}", errno_text(errno));
  if (S_ISLNK(own.st_mode)) {
    // The link itself goes, never what it points to.
    if (::unlink(folder.c_str()) != 0) return fail("Failed to delete skill: {}", errno_text(errno));
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return fail("Failed to delete skill: {}", errno_text(ENOTDIR));
  std::error_code ec;
  fs::remove_all(folder, ec);  // does not follow links inside
  if (ec) return fail("Failed to delete skill: {}", errno_text(ec.value()));
  return {};
}

}  // namespace korv::chat
