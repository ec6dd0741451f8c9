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
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/fake_node.hpp"

namespace korv::test {

class ForwardHarness {
 public:
  using Register = void (*)(CommandTable&);
  // With fake_node false, Node calls go to the real runner (RESOURCE_DIR).
  explicit ForwardHarness(std::initializer_list<Register> registers, bool fake_node = true);

  FakeNode& node() { return *node_; }
  const CommandTable& table() const { return table_; }
  // Dispatches the call and waits for its answer: the JSON text of the
  // value, or the error text.
  Result<std::string> call(const std::string& command, const Json& payload = Json::object());
  // The same with the payload's own text.
  Result<std::string> call_text(const std::string& command, std::string payload_text);

 private:
  FakeApp app_;
  CommandTable table_;
  app::Dispatcher dispatcher_;
  std::optional<FakeNode> node_;
};

// The value's JSON text as no writer of ours would give it: members in
// reverse order, blanks and line breaks between tokens, "/" and the first
// letter of each text escaped.
std::string noncanonical_text(const Json& value);

// "ERR:" and the error text, or the value text.
std::string outcome(const Result<std::string>& r);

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

}  // namespace korv::test
