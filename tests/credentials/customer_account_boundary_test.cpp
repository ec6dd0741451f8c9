#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/account_fixture.hpp"
#include "credentials/customer_account_boundary.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;

using BoundaryTest = AccountClockTest;

TEST_F(BoundaryTest, WithoutScopeCheckPassesButNothingIsVerified) {
  EXPECT_TRUE(boundary::check());
  EXPECT_EQ(boundary::current_id().error(), boundary::kDenied);
  EXPECT_EQ(boundary::enter().error(), boundary::kDenied);
  EXPECT_EQ(boundary::worker_lease().error(), boundary::kDenied);
  EXPECT_EQ(boundary::assert_account(kAccountA).error(), boundary::kDenied);
}

TEST_F(BoundaryTest, EnterAndAssertCompareTheVerifiedId) {
  verify(kAccountA);
  struct Case {
    std::optional<std::string> expected;
    bool opens;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{kAccountA, true}, Case{kAccountB, false},
                        Case{std::string(kAccountA).substr(0, 35), false}}) {
    auto scope = c.expected ? boundary::enter(*c.expected) : boundary::enter();
    EXPECT_EQ(scope.has_value(), c.opens) << c.expected.value_or("(none)");
    if (!c.opens) {
      EXPECT_EQ(scope.error(), boundary::kDenied);
    }
  }
  EXPECT_TRUE(boundary::assert_account(kAccountA));
  EXPECT_EQ(boundary::assert_account(kAccountB).error(), boundary::kDenied);
  EXPECT_EQ(boundary::assert_account("").error(), boundary::kDenied);
  EXPECT_EQ(*boundary::current_id(), kAccountA);
}

TEST_F(BoundaryTest, ExpiryIsTheFirstSecondThatNoLongerCounts) {
  verify(kAccountA, 10);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  advance(9);
  EXPECT_TRUE(boundary::check());
  EXPECT_TRUE(boundary::assert_account(kAccountA));
  advance(1);  // now == expiry
  EXPECT_EQ(boundary::check().error(), boundary::kDenied);
  EXPECT_EQ(boundary::current_id().error(), boundary::kDenied);
  EXPECT_EQ(boundary::assert_account(kAccountA).error(), boundary::kDenied);
}

TEST_F(BoundaryTest, ScopeStaysStaleAfterSignOutEvenWhenTheSameAccountReturns) {
  verify(kAccountA);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  ASSERT_TRUE(boundary::lock());
  EXPECT_EQ(boundary::check().error(), boundary::kDenied);
  verify(kAccountA);
  EXPECT_EQ(boundary::check().error(), boundary::kDenied);
  // A thread whose scope went stale cannot open another one either.
  EXPECT_EQ(boundary::enter().error(), boundary::kDenied);
  EXPECT_EQ(boundary::current_id().error(), boundary::kDenied);
}

TEST_F(BoundaryTest, ReverificationOfTheSameAccountKeepsScopesAndMovesExpiry) {
  verify(kAccountA, 100);
  auto before = boundary::snapshot();
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  advance(50);
  verify(kAccountA, 1000);
  auto after = boundary::snapshot();
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ(after.sequence, before.sequence + 1);
  advance(500);  // past the first expiry, before the second
  EXPECT_TRUE(boundary::check());

  // Another account beginning verification ends the scope at once, even
  // though its own check never completes.
  ASSERT_TRUE(boundary::begin_verification(token_for(kAccountB, now() + 100)));
  EXPECT_EQ(boundary::check().error(), boundary::kDenied);
}

TEST_F(BoundaryTest, NestedScopesRestoreTheOuterOne) {
  verify(kAccountA);
  {
    auto outer = boundary::enter();
    ASSERT_TRUE(outer);
    {
      auto inner = boundary::enter(std::string(kAccountA));
      ASSERT_TRUE(inner);
    }
    // The outer scope is back: it goes stale with the sign-out...
    ASSERT_TRUE(boundary::lock());
    EXPECT_EQ(boundary::check().error(), boundary::kDenied);
  }
  // ...and once it is gone the thread has no scope again.
  EXPECT_TRUE(boundary::check());
}

TEST_F(BoundaryTest, LeaseCarriesTheAccountToAnotherThread) {
  verify(kAccountA, 100);
  auto lease = boundary::worker_lease();
  ASSERT_TRUE(lease);
  advance(10);
  verify(kAccountA, 1000);  // same account, new expiry: the lease still enters

  auto on_worker = std::async(std::launch::async, [lease = *lease, this] {
    auto scope = lease.enter();
    if (!scope) return scope.error();
    advance(200);  // past the lease's own expiry copy: the current record decides
    auto c = boundary::check();
    return c ? std::string("ok") : c.error();
  });
  EXPECT_EQ(on_worker.get(), "ok");
}

TEST_F(BoundaryTest, LeaseTakenBeforeSignOutNeverEnters) {
  verify(kAccountA);
  auto lease = boundary::worker_lease();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(boundary::lock());
  verify(kAccountA);
  auto result = std::async(std::launch::async, [&] {
    auto scope = lease->enter();
    return scope ? std::string("entered") : scope.error();
  });
  EXPECT_EQ(result.get(), boundary::kDenied);
}

TEST_F(BoundaryTest, WithCurrentAccountNeedsAScope) {
  verify(kAccountA);
  bool ran = false;
  auto result = boundary::with_current_account([&]() -> Result<int> {
    ran = true;
    return 1;
  });
  EXPECT_EQ(result.error(), boundary::kDenied);
  EXPECT_FALSE(ran);
}

TEST_F(BoundaryTest, ScopeThatGoesStaleWhileItsOperationRunsDropsTheResult) {
  verify(kAccountA, 30);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);

  auto fine = boundary::with_current_account([&]() -> Result<int> { return 7; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);

  bool ran = false;
  auto expired = boundary::with_current_account([&]() -> Result<int> {
    ran = true;
    advance(60);  // the account expires while the operation runs
    return 8;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(expired.error(), boundary::kDenied);

  // An error of the operation itself comes through when the scope holds.
  set_now(kStartSeconds);
  auto failed = boundary::with_current_account([]() -> Result<int> { return fail("operation failed"); });
  EXPECT_EQ(failed.error(), "operation failed");
}

TEST_F(BoundaryTest, WorkInsideAScopeFailsWhenAnotherThreadSignsOut) {
  verify(kAccountA);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  ASSERT_TRUE(boundary::check());  // before a long-running piece of work
  std::thread([] { ASSERT_TRUE(boundary::lock()); }).join();
  EXPECT_EQ(boundary::check().error(), boundary::kDenied);  // after it
}

TEST_F(BoundaryTest, SignOutAlwaysMovesBothCounters) {
  auto start = boundary::snapshot();
  auto epoch = boundary::lock();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, start.epoch + 1);
  auto after = boundary::snapshot();
  EXPECT_EQ(after.sequence, start.sequence + 1);
  EXPECT_FALSE(after.id);
  EXPECT_EQ(after.expiry, 0u);
}

TEST_F(BoundaryTest, ClockBeforeTheEpochDecidesNothing) {
  verify(kAccountA);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  auto before = boundary::snapshot();
  break_clock();
  const std::string invalid(boundary::kInvalidClock);
  EXPECT_EQ(boundary::check().error(), invalid);
  EXPECT_EQ(boundary::current_id().error(), invalid);
  EXPECT_EQ(boundary::worker_lease().error(), invalid);
  EXPECT_EQ(boundary::begin_verification(token_for(kAccountA, kStartSeconds + 10)).error(), invalid);
  set_now(kStartSeconds);
  // The refused token signed out, but the clock failure itself changed nothing else.
  EXPECT_EQ(boundary::snapshot().epoch, before.epoch + 1);
}

TEST_F(BoundaryTest, AnOperationThatThrowsLeavesEveryAccountChangeDenied) {
  verify(kAccountA);
  {
    auto scope = boundary::enter();
    ASSERT_TRUE(scope);
    EXPECT_THROW(boundary::with_current_account([]() -> Result<int> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(boundary::with_current_account([]() -> Result<int> { return 1; }).error(), boundary::kDenied);
  }
  EXPECT_EQ(boundary::lock().error(), boundary::kDenied);
}

}  // namespace
}  // namespace korv::test
