#pragma once
// The documents the frontend keeps about the user, the assistant, the
// websites and each business. Texts are stored and handed back byte for byte;
// nothing here parses them.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korv::data {

// In the data folder.
Result<std::string> get_user_profile();
Result<std::string> save_user_profile(const std::string& content);
Result<std::string> save_personality(const std::string& content);
Result<std::string> load_personality();
Result<std::string> save_website_info(const std::string& content);
Result<std::string> get_website_info();
Result<std::string> save_tc_state(const std::string& content);
Result<std::string> get_tc_state();

// `site-briefs/<filtered id>.md`.
Result<std::string> save_site_brief(const std::string& site_id, const std::string& content);
Result<std::string> get_site_brief(const std::string& site_id);

// "business-profile.md" in the business folder, or in `target_dir` when that
// is given and not blank (the profile then moves there).
Result<std::string> save_business_profile(const std::string& content, const std::optional<std::string>& business_id,
                                          const std::optional<std::string>& target_dir);
Result<std::string> get_business_profile(const std::optional<std::string>& business_id,
                                         const std::optional<std::string>& target_dir);

// "business-builder.json" in the business folder.
Result<std::string> save_bb_state(const std::string& content, const std::optional<std::string>& business_id);
Result<std::string> get_bb_state(const std::optional<std::string>& business_id);

}  // namespace korv::data
