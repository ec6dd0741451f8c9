#pragma once
// The user's businesses: the registry "businesses.json" (id, name, creation
// time), one folder per business in `businesses/<id>`, and the selection in
// `activeBusinessId` of "config.json".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "data/folder_copy.hpp"

namespace korv::data {

inline constexpr std::string_view kInvalidBusiness = "Invalid business";

// An id names exactly one folder inside `businesses`: not ".", "..", nor
// holding "/" or NUL. The empty id means "the selected business".
bool is_valid_business_id(std::string_view id);

// The folder of the business (the given id when not empty, else the selected
// one, else "default"), made on demand. "Invalid business" for an id that
// would name another folder.
Result<std::filesystem::path> get_business_dir(const std::optional<std::string>& business_id = std::nullopt);

// Commands. Every answer is a text.
Result<std::string> list_businesses();
Result<std::string> create_business(const std::string& name);
Result<std::string> rename_business(const std::string& business_id, const std::string& name);
Result<std::string> set_active_business(const std::string& business_id);
Result<std::string> migrate_to_businesses();

// Whether "businesses.json" in `data` names the business `id`; true when
// the list cannot be read (it may).
bool business_listed(const std::filesystem::path& data, std::string_view id);

// RFC 3339 in UTC with "+00:00" and a fraction of 3, 6 or 9 digits only when
// it is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace korv::data
