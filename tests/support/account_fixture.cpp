#include "support/account_fixture.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace korv::test {

namespace boundary = credentials::customer_account_boundary;

std::string token_with_claims(const std::string& claims_json, bool padded) {
  auto claims = crypto::base64url_encode(claims_json, padded ? crypto::Padding::Required : crypto::Padding::Forbidden);
  return "eyJhbGciOiJIUzI1NiJ9." + claims + ".c2lnbmF0dXJl";
}

std::string token_for(const std::string& sub, std::uint64_t exp) {
  return token_with_claims(fmt::format(R"({{"sub":"{}","exp":{},"role":"authenticated"}})", sub, exp));
}

void AccountClockTest::SetUp() {
  boundary::testing::reset();
  boundary::testing::set_clock([this] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_s_.load()));
  });
}

void AccountClockTest::TearDown() {
  boundary::testing::set_clock(nullptr);
  boundary::testing::reset();
}

void AccountClockTest::verify(const std::string& sub, std::uint64_t ttl) {
  auto pending = boundary::begin_verification(token_for(sub, now() + ttl));
  ASSERT_TRUE(pending) << pending.error();
  auto committed = boundary::commit_verified(*pending);
  ASSERT_TRUE(committed) << committed.error();
}

}  // namespace korv::test
