#include "credentials/customer_account_boundary.hpp"

#include <atomic>
#include <mutex>

#include "credentials/access_token.hpp"

namespace korv::credentials::customer_account_boundary {

struct ScopeAccess {
  static Scope make(std::optional<Account> previous) { return Scope(std::move(previous)); }
  static WorkerLease lease(Account copy) { return WorkerLease(std::move(copy)); }
};

namespace {

std::mutex account_mutex;  // ACCOUNT
Account verified;          // ACCOUNT, guarded by account_mutex
std::mutex mutation_mutex;  // ACCOUNT_MUTATION
// Set when an operation failed by throwing while it held the mutation lock:
// the record can no longer be trusted, so every mutation answers the denial.
std::atomic<bool> mutation_poisoned{false};

thread_local std::optional<Account> scope;  // SCOPE

std::mutex clock_mutex;
testing::Clock clock_override;

std::chrono::system_clock::time_point clock_now() {
  std::lock_guard lock(clock_mutex);
  return clock_override ? clock_override() : std::chrono::system_clock::now();
}

bool valid_at(const Account& a, std::uint64_t now_s) { return a.id.has_value() && now_s < a.expiry; }

Scope install_scope(Account copy) {
  std::optional<Account> previous = std::move(scope);
  scope = std::move(copy);
  return ScopeAccess::make(std::move(previous));
}

}  // namespace

Scope::Scope(Scope&& other) noexcept : previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

Scope::~Scope() {
  if (active_) scope = std::move(previous_);
}

Result<std::uint64_t> now() {
  auto since = clock_now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return fail(std::string(kInvalidClock));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::unexpected<std::string> denied() { return fail(std::string(kDenied)); }

Status check() {
  if (!scope) return {};
  std::lock_guard lock(account_mutex);
  if (scope->epoch != verified.epoch || !scope->id || !verified.id || *scope->id != *verified.id) return denied();
  auto t = now();
  if (!t) return fail(t.error());
  if (*t >= verified.expiry) return denied();
  return {};
}

Result<Scope> enter(std::optional<std::string_view> expected) {
  if (auto c = check(); !c) return fail(c.error());
  Account copy;
  {
    std::lock_guard lock(account_mutex);
    copy = verified;
  }
  if (!copy.id) return denied();
  auto t = now();
  if (!t) return fail(t.error());
  if (*t >= copy.expiry) return denied();
  if (expected && *expected != *copy.id) return denied();
  return install_scope(std::move(copy));
}

Result<std::string> current_id() {
  if (auto c = check(); !c) return fail(c.error());
  std::lock_guard lock(account_mutex);
  auto t = now();
  if (!t) return fail(t.error());
  if (valid_at(verified, *t)) return *verified.id;
  return denied();
}

Status assert_account(std::string_view id) {
  if (auto c = check(); !c) return fail(c.error());
  std::lock_guard lock(account_mutex);
  if (!verified.id || *verified.id != id) return denied();
  auto t = now();
  if (!t) return fail(t.error());
  if (*t >= verified.expiry) return denied();
  return {};
}

Result<WorkerLease> worker_lease() {
  if (auto c = check(); !c) return fail(c.error());
  Account copy;
  {
    std::lock_guard lock(account_mutex);
    copy = verified;
  }
  if (!copy.id) return denied();
  auto t = now();
  if (!t) return fail(t.error());
  if (*t >= copy.expiry) return denied();
  return ScopeAccess::lease(std::move(copy));
}

Result<Scope> WorkerLease::enter() const {
  if (auto c = check(); !c) return fail(c.error());
  std::lock_guard lock(account_mutex);
  if (verified.epoch != account_.epoch || verified.id != account_.id) return denied();
  auto t = now();
  if (!t) return fail(t.error());
  if (*t >= verified.expiry) return denied();
  // The current record, not the lease: a re-verification of the same account
  // meanwhile carries its new expiry and sequence.
  return install_scope(verified);
}

Result<std::uint64_t> lock() {
  std::lock_guard mutation(mutation_mutex);
  if (mutation_poisoned) return denied();
  std::lock_guard lock(account_mutex);
  verified.epoch += 1;
  verified.sequence += 1;
  verified.id.reset();
  verified.expiry = 0;
  return verified.epoch;
}

Status with_current_account_status(const std::function<Status()>& operation) {
  std::lock_guard mutation(mutation_mutex);
  if (mutation_poisoned) return denied();
  if (!scope) return denied();
  if (auto c = check(); !c) return fail(c.error());
  if (auto id = current_id(); !id) return fail(id.error());
  Status result;
  try {
    result = operation();
  } catch (...) {
    mutation_poisoned = true;
    throw;
  }
  if (auto c = check(); !c) return fail(c.error());
  return result;
}

Result<PendingVerification> begin_verification(std::string_view token) {
  auto claims = read_access_token_claims(token);
  if (claims) {
    // The token may be at most one day from its expiry, and not expired.
    auto t = now();
    if (!t) claims = fail(t.error());
    else if (claims->exp <= *t) claims = denied();
    else if (auto t2 = now(); !t2) claims = fail(t2.error());
    else if (claims->exp > *t2 + 86400) claims = denied();
  }
  if (!claims) {
    if (auto signed_out = lock(); !signed_out) return fail(signed_out.error());
    return fail(claims.error());
  }

  std::lock_guard mutation(mutation_mutex);
  if (mutation_poisoned) return denied();
  std::lock_guard lock(account_mutex);
  if (!verified.id) {
    verified.epoch += 1;
  } else if (*verified.id != claims->sub) {
    verified.epoch += 1;
    verified.id.reset();
    verified.expiry = 0;
  } else {
    auto t = now();
    if (!t) return fail(t.error());
    if (*t >= verified.expiry) {
      verified.epoch += 1;
      verified.id.reset();
      verified.expiry = 0;
    }
  }
  verified.sequence += 1;
  return PendingVerification{claims->sub, verified.epoch, verified.sequence, claims->exp};
}

Result<SyncAnswer> commit_verified(const PendingVerification& pending) {
  static constexpr std::string_view kChanged = "Account changed while sign-in was being verified";
  std::lock_guard mutation(mutation_mutex);
  if (mutation_poisoned) return denied();
  std::lock_guard lock(account_mutex);
  if (verified.epoch != pending.epoch || verified.sequence != pending.sequence) return fail(std::string(kChanged));
  auto t = now();
  if (!t) return fail(t.error());
  if (pending.expiry <= *t) return fail(std::string(kChanged));
  verified.id = pending.account_id;
  verified.expiry = pending.expiry;
  return SyncAnswer{verified.id, verified.epoch};
}

Account snapshot() {
  std::lock_guard lock(account_mutex);
  return verified;
}

namespace testing {

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

void reset() {
  std::lock_guard mutation(mutation_mutex);
  std::lock_guard lock(account_mutex);
  verified = Account{};
  mutation_poisoned = false;
  scope.reset();
}

}  // namespace testing

}  // namespace korv::credentials::customer_account_boundary
