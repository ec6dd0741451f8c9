#pragma once
// Secrets of skills and integrations, one secret-store entry per credential
// name: global ("skill_cred_{name}") or, for social and marketing connections,
// per business ("skill_cred_business_{business}_{name}").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korv::credentials {

// Names with one of the social and marketing prefixes belong to one business.
bool is_business_credential(std::string_view name);

// The `activeBusinessId` of "config.json", or "" (missing, not text, unreadable).
std::string selected_credential_business();

// The credential for this business ("" for none); never fails. A global name
// ignores the business; a business name with an empty business is "", and so
// is a name or business holding a NUL byte (no entry can be named so).
std::string get_skill_cred_for_business(std::string_view name, std::string_view business_id);

// The names child processes may receive: the stored names, then the three
// speech names when not listed yet.
std::vector<std::string> skill_cred_keys_for_runtime_access();

// Whether the loopback credential service may hand out this name.
bool is_allowed_skill_credential_key(std::string_view name);

// 1 to 128 of "A" to "Z", "0" to "9" and "_": the names that may become a
// child's variable and that the credential service hands out.
bool has_skill_key_characters(std::string_view name);
// 1 to 128 of the ASCII letters of either case, digits, "_" and "-": the
// names that can be stored (an e-mail account's "IMAP_EMAIL_work").
bool has_storable_name_characters(std::string_view name);
// Refuses a name that breaks the storable rule, or names (in any case) a
// variable reserved for the loader, the runtimes or this program.
Status check_skill_cred_name(std::string_view key);

// IPC command bodies. A save refuses what check_skill_cred_name refuses, a
// value past node::env::kMaxSecretBytes, and a value holding a NUL byte where
// it reaches a child's environment ("Invalid value of the credential {}: it
// holds a NUL byte"). The save and the delete refuse a name holding a NUL
// byte, and a business id holding one where it names the entry (a business
// credential; a global name ignores the business), before they touch the
// store; the look-up never fails and reads such a name as a missing entry
// (""). An absent business means the selected one; an empty one is used as
// it is.
Status save_skill_cred(const std::string& key, const std::string& value, const std::optional<std::string>& business_id);
std::string get_skill_cred(const std::string& key, const std::optional<std::string>& business_id);
std::vector<std::string> list_skill_cred_keys();
Status delete_skill_cred(const std::string& key, const std::optional<std::string>& business_id);

}  // namespace korv::credentials
