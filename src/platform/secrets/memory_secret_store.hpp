#pragma once
// An in-memory secret store for tests, with injectable failures. Like the real
// store it refuses an entry name holding a NUL byte.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace korv::secrets {

class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove, List };

  Result<std::optional<std::string>> get_entry(std::string_view account) override;
  Status set_entry(std::string_view account, std::string_view value) override;
  Status remove_entry(std::string_view account) override;
  Result<std::vector<std::string>> list_entries(std::string_view prefix) override;

  // The next `count` calls of `op` fail with `message` (counted after any
  // account-specific failure below).
  void fail_next(Op op, int count, std::string message = "injected secret store failure");
  // Every call of `op` for `account` fails with `message` until cleared.
  void fail_account(Op op, std::string account, std::string message = "injected secret store failure");
  // Removes every injected failure.
  void clear_failures();

  // Direct views for assertions; they bypass injected failures.
  std::optional<std::string> peek(std::string_view account) const;
  std::map<std::string, std::string> entries() const;
  // Every call made, in order, as "get:acct", "set:acct", "remove:acct",
  // "list:prefix".
  std::vector<std::string> calls() const;

 private:
  std::optional<std::string> injected_failure(Op op, std::string_view account);

  struct NextFailure {
    int remaining = 0;
    std::string message;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
  NextFailure next_[4];
  std::map<std::pair<int, std::string>, std::string> account_failures_;
  std::vector<std::string> calls_;
};

}  // namespace korv::secrets
