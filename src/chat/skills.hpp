#pragma once
// The user's skills: folders under `.korv/skills`, each holding one
// `SKILL.md`. Listing, reading and searching go through the Node program;
// saving and deleting are done here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::chat {

// Letters (Alphabetic), digits (Nd, Nl, No), "-" and "_"; at least one.
bool is_valid_skill_name(std::string_view name);

Result<std::vector<SkillSummary>> list_skills(const std::optional<std::string>& workspace_dir);
Result<SkillDetail> get_skill(const std::string& name, const std::optional<std::string>& workspace_dir);
// Replaces the skill's SKILL.md whole (through a temporary file and a rename).
Status save_skill(const std::string& name, const std::string& content);
// Removes the skill's folder with everything in it (links are not followed).
Status delete_skill(const std::string& name);
// The workspace folder, where the Node program builds its index, goes to it
// as its text; it is judged on the resolver's walk first (core/caller_place.hpp)
// and held while Node runs, and an answer says so where the path leads to
// another folder when Node ends.
Result<Json> skill_rag_init(const std::optional<std::string>& workspace_dir);
Result<SkillRagQueryResult> skill_rag_query(const std::string& user_message,
                                            const std::optional<std::string>& workspace_dir);

}  // namespace korv::chat
