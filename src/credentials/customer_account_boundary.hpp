#pragma once
// The one Team account the user has proved to own by signing in, and the
// scopes that tie account-bound work to it.
//
// A thread opens a Scope for the verified account (enter) and runs its work
// inside it; every check() in that scope fails with the denial as soon as the
// verified account is replaced, signed out or expired. Work that moves to
// another thread carries a WorkerLease and enters it there.
//
//   auto scope = customer_account_boundary::enter();
//   if (!scope) return fail(scope.error());
//   ... run_node_api(...) checks the scope before and after its child ...
//
// Lock order wherever both are taken: the mutation lock, then the account lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace korv::credentials::customer_account_boundary {

inline constexpr std::string_view kDenied = "403: Sign in with the verified Team account for this saved connection";
inline constexpr std::string_view kInvalidClock = "Invalid account clock";

struct Account {
  std::optional<std::string> id;  // absent: no account verified
  std::uint64_t epoch = 0;        // changes when the verified account is replaced or cleared
  std::uint64_t sequence = 0;     // +1 at every verification start and sign-out
  std::uint64_t expiry = 0;       // Unix seconds; valid while now < expiry
};

// Seconds since the Unix epoch, or "Invalid account clock".
Result<std::uint64_t> now();
// The denial as an error value.
std::unexpected<std::string> denied();

// Succeeds on a thread without a scope; otherwise the scope must still match
// the verified, unexpired account of the same epoch.
Status check();

// Restores the thread's previous scope when it goes. Stays on its thread.
class [[nodiscard]] Scope {
 public:
  Scope(Scope&& other) noexcept;
  Scope& operator=(Scope&&) = delete;
  Scope(const Scope&) = delete;
  ~Scope();

 private:
  friend struct ScopeAccess;
  explicit Scope(std::optional<Account> previous) : previous_(std::move(previous)) {}
  std::optional<Account> previous_;
  bool active_ = true;
};

// A copy of the verified account that another thread may enter.
class WorkerLease {
 public:
  Result<Scope> enter() const;

 private:
  friend struct ScopeAccess;
  explicit WorkerLease(Account account) : account_(std::move(account)) {}
  Account account_;
};

// Opens a scope for the verified account; with `expected`, only for that id.
Result<Scope> enter(std::optional<std::string_view> expected = std::nullopt);
// The verified account's id (check() first; needs no scope).
Result<std::string> current_id();
// The given id must be the verified, unexpired account (check() first).
Status assert_account(std::string_view id);
// Captures the verified account for use on another thread (check() first).
Result<WorkerLease> worker_lease();
// Sign-out: clears the verified account; returns the new epoch.
Result<std::uint64_t> lock();

// Runs one operation on data that belongs to the current scope's account so
// that no account change happens meanwhile; the result is dropped when the
// scope went stale while it ran. The operation must not call lock(),
// begin_verification(), commit_verified() or with_current_account().
Status with_current_account_status(const std::function<Status()>& operation);

template <class F>
auto with_current_account(F&& operation) -> decltype(operation()) {
  using R = decltype(operation());
  std::optional<R> result;
  Status outcome = with_current_account_status([&]() -> Status {
    result.emplace(operation());
    if (!*result) return fail(result->error());
    return {};
  });
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(*result);
}

// Sign-in verification (the network step lives in team_sign_in).
struct PendingVerification {
  std::string account_id;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t expiry = 0;
};

// The answer of a sign-in or sign-out: {accountId, epoch}.
struct SyncAnswer {
  std::optional<std::string> account_id;
  std::uint64_t epoch = 0;
};

// Checks the token locally (signing out when it is refused) and prepares the
// account record for this sign-in.
Result<PendingVerification> begin_verification(std::string_view token);
// Commits a verification unless another one began, a sign-out came or the
// token expired meanwhile.
Result<SyncAnswer> commit_verified(const PendingVerification& pending);

// The current record, for diagnostics and tests.
Account snapshot();

namespace testing {
using Clock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock (null restores the system clock).
void set_clock(Clock clock);
// Back to the start-up state: no account, counters 0, nothing poisoned.
void reset();
}  // namespace testing

}  // namespace korv::credentials::customer_account_boundary
