#pragma once
// The PIN lock: only a bcrypt hash ("$2b$12$...") in the `pinHash` member of
// "config.json". What to lock is the frontend's decision.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::data {

// A non-empty `pinHash` text is stored; never fails (an unreadable
// configuration answers false). The dispatcher answers `has_pin` with this.
bool has_pin();
Status set_pin(const std::string& pin);
// True when the PIN matches, or when no PIN is set.
Result<bool> verify_pin(const std::string& pin);
// Leaves `pinHash` as the empty text.
Status clear_pin();
// Stores a hash made by hash_pin, or the empty text (no PIN).
Status store_pin_hash(std::string hash);

// bcrypt at cost 12 with a fresh 16-byte salt: "Hash error: {}" on failure.
Result<std::string> hash_pin(std::string_view pin);
// Checks a PIN against a stored "$2a$", "$2b$" or "$2y$" hash; anything else
// is "Verify error: {}", never handed to another algorithm.
Result<bool> check_pin_hash(std::string_view pin, std::string_view hash);

}  // namespace korv::data
