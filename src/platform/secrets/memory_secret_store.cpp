/*
 * Keeps secrets in a map guarded by one mutex and lets tests make chosen operations fail. Each
 * store operation takes the lock, then passes through one shared gate that logs the call and may
 * answer with an error before the map is touched. A failed write or removal therefore leaves the
 * stored values as they were, yet still shows in the call log.
 */
#include "platform/secrets/memory_secret_store.hpp"

#include "core/caller_path.hpp"

namespace korv::secrets {
namespace {

const char* op_name(MemorySecretStore::Op op) {
  switch (op) {
    case MemorySecretStore::Op::Get: return "get";
    case MemorySecretStore::Op::Set: return "set";
    case MemorySecretStore::Op::Remove: return "remove";
    case MemorySecretStore::Op::List: return "list";
  }
  return "?";
}

}  // namespace

// Expects the caller to hold mutex_, which is not recursive, so locking here again would deadlock.
// The call is logged first, so refused calls are recorded too.
std::optional<std::string> MemorySecretStore::injected_failure(Op op, std::string_view account) {
  calls_.push_back(std::string(op_name(op)) + ":" + std::string(account));
  // As the real store: it would take such a name cut short.
  if (op != Op::List && !paths::usable(account)) return std::string(kNameHoldsNul);
  // Returning here leaves the counter below unspent: after fail_next(Get, 1) and a Get failure for
  // "a", get "a" fails by account and a following get "b" still uses up the one counted failure.
  // For List the key is the exact prefix asked for.
  if (auto it = account_failures_.find({static_cast<int>(op), std::string(account)}); it != account_failures_.end()) {
    return it->second;
  }
  // The enum value is the index, so next_ needs a slot for every Op.
  auto& next = next_[static_cast<int>(op)];
  if (next.remaining > 0) {
    --next.remaining;
    return next.message;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> MemorySecretStore::get_entry(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected_failure(Op::Get, account)) return fail(std::move(*failure));
  auto it = values_.find(account);
  if (it == values_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::set_entry(std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected_failure(Op::Set, account)) return fail(std::move(*failure));
  values_.insert_or_assign(std::string(account), std::string(value));
  return {};
}

Status MemorySecretStore::remove_entry(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected_failure(Op::Remove, account)) return fail(std::move(*failure));
  // Removing an absent account succeeds.
  if (auto it = values_.find(account); it != values_.end()) values_.erase(it);
  return {};
}

Result<std::vector<std::string>> MemorySecretStore::list_entries(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected_failure(Op::List, prefix)) return fail(std::move(*failure));
  std::vector<std::string> accounts;
  for (const auto& [account, value] : values_) {
    // An empty prefix matches every account; results come in the map's sorted order.
    if (account.starts_with(prefix)) accounts.push_back(account);
  }
  return accounts;
}

void MemorySecretStore::fail_next(Op op, int count, std::string message) {
  std::lock_guard lock(mutex_);
  // Replaces what was left rather than adding to it: 2 followed by 1 leaves 1.
  next_[static_cast<int>(op)] = {count, std::move(message)};
}

void MemorySecretStore::fail_account(Op op, std::string account, std::string message) {
  std::lock_guard lock(mutex_);
  account_failures_.insert_or_assign({static_cast<int>(op), std::move(account)}, std::move(message));
}

void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  // Stored values and the call log survive this.
  for (auto& next : next_) next = {};
  account_failures_.clear();
}

std::optional<std::string> MemorySecretStore::peek(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  // Built from a range because values_ has another comparator and so is a different map type.
  return {values_.begin(), values_.end()};
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace korv::secrets
