#pragma once
// Forwarding commands under test: the commands of the given register
// functions behind the real dispatcher, with every Node call answered in
// process by a FakeNode (which records the argument list and the content of
// each spilled file while the call runs).
//
//   test::ForwardHarness h({&crm::register_commands});
//   h.node().answer_text(R"({"success":true,"data":[1]})");
//   EXPECT_EQ(test::outcome(h.call("crm_tags_list", {{"businessId", "b1"}})), "[1]");
//   EXPECT_EQ(h.node().calls().at(0).args, (std::vector<std::string>{"crm-tags-list", "b1"}));
//
// RowCase is one line of a table of cases written from what a command must
// send and answer; check_row runs it, with the payload written in a form of
// its own (noncanonical_text), so a forwarder passing the caller's text on
// where it must write the value fails.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_node.hpp"
#include "support/ipc_harness.hpp"

namespace korv::test {

class ForwardHarness : public IpcHarness {
 public:
  // With fake_node false, Node calls go to the real runner (RESOURCE_DIR).
  explicit ForwardHarness(std::initializer_list<Register> registers, bool fake_node = true);

  FakeNode& node() { return *node_; }

 private:
  std::optional<FakeNode> node_;
};

// The value's JSON text as no writer of ours would give it: members in
// reverse order, blanks and line breaks between tokens, "/" and the first
// letter of each text escaped.
std::string noncanonical_text(const Json& value);

inline constexpr std::string_view kDefaultReply = R"({"success":true,"data":{"id":"r1"}})";

struct RowCase {
  std::string label;  // the test's name: letters, digits and underscores
  std::string command;
  Json payload;
  // The argument list the Node call gets, method first; empty: no call at all.
  std::vector<std::string> sent;
  // The outcome: the answer's JSON text, or "ERR:" and the error text.
  std::string answer;
  std::string reply = std::string(kDefaultReply);
};

inline void PrintTo(const RowCase& c, std::ostream* os) { *os << c.label; }

// Runs one case in a fresh call; reports mismatches as test failures.
void check_row(ForwardHarness& h, const RowCase& c);

// A test suite of cases of type Case, with one harness of the given
// commands for the whole suite (`h`, made before its first test).
template <class Case, ForwardHarness::Register... Registers>
class ForwardSuite : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { h = new ForwardHarness({Registers...}); }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  static inline ForwardHarness* h = nullptr;
};

// A folder's table of rows:
//
//   class CrmRows : public test::RowTable<&register_commands> {};
//   TEST_P(CrmRows, SendsAndAnswers) { check(); }
//   INSTANTIATE_TEST_SUITE_P(Records, CrmRows, ::testing::Values(RowCase{...}, ...), test::RowCaseName{});
template <ForwardHarness::Register... Registers>
class RowTable : public ForwardSuite<RowCase, Registers...> {
 protected:
  void check() { check_row(*this->h, this->GetParam()); }
};

// For INSTANTIATE_TEST_SUITE_P's name generator.
struct RowCaseName {
  template <class P>
  std::string operator()(const P& info) const {
    return info.param.label;
  }
};

}  // namespace korv::test

namespace korv::test {

// The argument reader's refusal of a missing required key, as an outcome.
inline std::string missing_key(const std::string& command, const std::string& key) {
  return "ERR:invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
         key;
}
// Its refusal of a value of the wrong type, as an outcome.
inline std::string wrong_type(const std::string& command, const std::string& key, const std::string& detail) {
  return "ERR:invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// What the row tables write their cases with: `using namespace test::rows;`.
namespace rows {
using test::missing_key;
using test::RowCase;
using test::wrong_type;
inline const std::string D = R"({"id":"r1"})";  // the default reply's data
inline const std::string N = "null";
inline const std::string kNotString = "invalid type: null, expected a string";
}  // namespace rows

}  // namespace korv::test
