// The window's store of answers the page has still to fetch: each answer
// fetched gives its bytes back, so a long session that fetches everything
// never reaches the bound; a page that fetches nothing finds the oldest let go.
#include <gtest/gtest.h>

#include <string>

#include "webview/kept_answers.hpp"

namespace korv::webview {
namespace {

TEST(KeptAnswers, WhatIsFetchedGivesItsRoomBackAndWhatIsNotIsLetGoOldestFirst) {
  KeptAnswers kept;
  ::testing::internal::CaptureStderr();
  // Twice the bound in all, each answer fetched before the next.
  const std::string answer(std::size_t{1} << 20, 'a');
  for (std::size_t i = 0; i < 2 * (kMaxKeptBytes >> 20); ++i) {
    kept.keep("n" + std::to_string(i), answer, "big");
    ASSERT_EQ(kept.take("n" + std::to_string(i)).size(), answer.size()) << "answer " << i << " was let go";
  }
  EXPECT_EQ(kept.bytes(), 0u);
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Unfetched: the count's bound lets the oldest go, the newest stays.
  for (std::size_t i = 0; i <= kMaxKeptAnswers; ++i) kept.keep("u" + std::to_string(i), "x", "small");
  EXPECT_EQ(kept.count(), kMaxKeptAnswers);
  EXPECT_EQ(kept.take("u0"), "");
  EXPECT_EQ(kept.take("u" + std::to_string(kMaxKeptAnswers)), "x");
}

}  // namespace
}  // namespace korv::webview
