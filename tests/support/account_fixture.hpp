#pragma once
// Helpers for tests that need a verified Team account: tokens with chosen
// claims, a settable account clock, and a verified account without the
// hosted sign-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "credentials/customer_account_boundary.hpp"

namespace korv::test {

inline constexpr std::uint64_t kStartSeconds = 1'700'000'000;
inline constexpr const char* kAccountA = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
inline constexpr const char* kAccountB = "ffffffff-0000-1111-2222-333333333333";

// An unsigned access token whose claims part is `claims_json` (URL-safe
// Base64 without padding unless told otherwise).
std::string token_with_claims(const std::string& claims_json, bool padded = false);
std::string token_for(const std::string& sub, std::uint64_t exp);

// Resets the account boundary and drives its clock by hand.
class AccountClockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void set_now(std::uint64_t seconds) { now_s_.store(static_cast<std::int64_t>(seconds)); }
  void advance(std::uint64_t seconds) { now_s_.fetch_add(static_cast<std::int64_t>(seconds)); }
  // Puts the clock before the Unix epoch.
  void break_clock() { now_s_.store(-5); }
  std::uint64_t now() const { return static_cast<std::uint64_t>(now_s_.load()); }

  // Makes `sub` the verified account until now + ttl (begin and commit, no network).
  void verify(const std::string& sub, std::uint64_t ttl = 3600);

 private:
  std::atomic<std::int64_t> now_s_{static_cast<std::int64_t>(kStartSeconds)};
};

}  // namespace korv::test
