#include "support/forward_harness.hpp"

#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"

namespace korv::test {
namespace {

CommandTable build(std::initializer_list<ForwardHarness::Register> registers) {
  CommandTable t;
  for (auto r : registers) r(t);
  return t;
}

}  // namespace

ForwardHarness::ForwardHarness(std::initializer_list<Register> registers, bool fake_node)
    : table_(build(registers)), dispatcher_(table_, app_) {
  if (fake_node) node_.emplace();
}

Result<std::string> ForwardHarness::call(const std::string& command, const Json& payload) {
  return dispatch_and_wait(dispatcher_, command, payload, app_.window("main"));
}

std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error(); }

void check_row(ForwardHarness& h, const RowCase& c) {
  std::size_t before = h.node().count();
  h.node().answer_text(c.reply);
  EXPECT_EQ(outcome(h.call(c.command, c.payload)), c.answer) << c.command << " " << c.payload.dump();
  auto calls = h.node().calls();
  if (c.sent.empty()) {
    EXPECT_EQ(calls.size(), before) << c.command << " must not reach the Node program";
    return;
  }
  ASSERT_EQ(calls.size(), before + 1) << c.command << " must make one Node call";
  const auto& args = calls.back().args;
  // A spilled argument is compared by the content of its file.
  std::vector<std::string> seen;
  std::size_t staged = 0;
  for (const auto& a : args) seen.push_back(a.starts_with("@kvmsg:") ? calls.back().staged.at(staged++) : a);
  EXPECT_EQ(seen, c.sent) << c.command << " " << c.payload.dump();
}

}  // namespace korv::test
