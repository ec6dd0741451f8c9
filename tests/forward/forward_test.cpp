#include "forward/forward.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/call_stop.hpp"
#include "core/process.hpp"
#include "support/forward_harness.hpp"
#include "support/wait_until.hpp"

namespace korv::forward {
namespace {
namespace fs = std::filesystem;
using test::outcome;
using Args = std::vector<std::string>;

// Rows of every kind, written here so the core is tested apart from any
// subsystem's table.
void test_rows(CommandTable& t) {
  register_rows(t, {
      {"t_kinds", "t-kinds",
       {text("a"), opt_text("b"), opt_text("c", "default"), json_value("j"), opt_json("o", "{}"), boolean("f"),
        opt_bool("g"), opt_bool("h", ""), opt_u32("n", "7")}},
      {"t_omit", "t-omit", {text("a"), opt_text("b").omitted_when_absent(), opt_json("c", "{}").omitted_when_absent()}},
      Row{"t_swap", "t-swap", {text("id"), json_value("data"), opt_text("x")}, answer_null}.send_order({1, 2, 0}),
      {"t_data", "t-data", {}, answer_data},
      {"t_null", "t-null", {}, answer_null},
      {"t_text", "t-text", {}, answer_text},
      {"t_rdata", "t-rdata", {}, response_data},
      {"t_rbool", "t-rbool", {}, response_bool},
      {"t_spill", "t-spill", {json_value("data").spilled(), text("plain")}},
      Row{"t_pool", "t-pool", {}, answer_data}.on_pool("Pool job failed: {}"),
  });
}

class Forward : public ::testing::Test {
 protected:
  test::ForwardHarness h{{&test_rows}};
  // The one Node call's argument list.
  Args sent() {
    auto calls = h.node().calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Args{} : calls.back().args;
  }
};

const Json kRequired = {{"a", "x"}, {"j", 1}, {"f", false}};

Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

struct EncodeCase {
  std::string label;
  Json payload;
  Args sent;
  friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.label; }
};

class Encode : public Forward, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(Encode, SendsEveryArgumentInItsPlace) {
  h.node().answer_text(std::string(test::kDefaultReply));
  ASSERT_EQ(outcome(h.call("t_kinds", GetParam().payload)), R"({"id":"r1"})");
  EXPECT_EQ(sent(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Encode,
    ::testing::Values(
        EncodeCase{"absent_optionals_keep_their_places", kRequired,
                   {"t-kinds", "x", "", "default", "1", "{}", "0", "0", "", "7"}},
        EncodeCase{"null_optionals_count_as_absent",
                   with(kRequired, {{"b", nullptr}, {"c", nullptr}, {"o", nullptr}, {"g", nullptr}, {"n", nullptr}}),
                   {"t-kinds", "x", "", "default", "1", "{}", "0", "0", "", "7"}},
        EncodeCase{"given_values", with(kRequired, {{"a", " a "}, {"b", ""}, {"c", ""}, {"o", Json::array()},
                                                    {"f", true}, {"g", true}, {"h", true}, {"n", 4294967295u}}),
                   {"t-kinds", " a ", "", "", "1", "[]", "1", "1", "1", "4294967295"}},
        EncodeCase{"false_sends_its_own_text", with(kRequired, {{"g", false}, {"h", false}, {"n", 0}}),
                   {"t-kinds", "x", "", "default", "1", "{}", "0", "0", "", "0"}},
        EncodeCase{"json_is_compact_with_sorted_keys",
                   with(kRequired, {{"j", Json::parse(R"({"b":1,"a":{"d":[1, 2],"c":"é\"q"}})")}}),
                   {"t-kinds", "x", "", "default", R"({"a":{"c":"é\"q","d":[1,2]},"b":1})", "{}", "0", "0", "",
                    "7"}},
        EncodeCase{"numbers_from_their_values", with(kRequired, {{"j", Json::parse("[12.50, 12.00, 12, -0.5e1]")}}),
                   {"t-kinds", "x", "", "default", "[12.5,12.0,12,-5.0]", "{}", "0", "0", "", "7"}},
        EncodeCase{"json_null_and_string", with(kRequired, {{"j", nullptr}, {"o", "s"}}),
                   {"t-kinds", "x", "", "default", "null", R"("s")", "0", "0", "", "7"}}),
    test::RowCaseName{});

TEST_F(Forward, RefusalsUseTheTableTextsAndCallNothing) {
  struct Refusal {
    Json payload;
    std::string error;
  };
  const std::string prefix = "ERR:invalid args ";
  for (const auto& r : std::vector<Refusal>{
           {{{"j", 1}, {"f", true}}, "`a` for command `t_kinds`: command t_kinds missing required key a"},
           {{{"a", "x"}, {"f", true}}, "`j` for command `t_kinds`: command t_kinds missing required key j"},
           {with(kRequired, {{"a", nullptr}}), "`a` for command `t_kinds`: "},
           {with(kRequired, {{"a", 5}}), "`a` for command `t_kinds`: "},
           {with(kRequired, {{"f", "true"}}), "`f` for command `t_kinds`: "},
           {with(kRequired, {{"g", 1}}), "`g` for command `t_kinds`: "},
           {with(kRequired, {{"b", 1}}), "`b` for command `t_kinds`: "},
           {with(kRequired, {{"n", -1}}), "`n` for command `t_kinds`: "},
           {with(kRequired, {{"n", 7.5}}), "`n` for command `t_kinds`: "},
           {with(kRequired, {{"n", 4294967296}}), "`n` for command `t_kinds`: "},
           {with(kRequired, {{"n", "7"}}), "`n` for command `t_kinds`: "},
       }) {
    auto got = outcome(h.call("t_kinds", r.payload));
    EXPECT_TRUE(got.starts_with(prefix + r.error)) << r.payload.dump() << " -> " << got;
  }
  EXPECT_EQ(h.node().count(), 0u);
}

TEST_F(Forward, LeavesOutWhatIsAbsentOnlyWhereTheRowSaysSo) {
  h.node().answer_text(std::string(test::kDefaultReply));
  ASSERT_TRUE(h.call("t_omit", {{"a", "x"}}));
  ASSERT_TRUE(h.call("t_omit", {{"a", "x"}, {"c", {{"k", 1}}}}));
  ASSERT_TRUE(h.call("t_omit", {{"a", "x"}, {"b", ""}, {"c", nullptr}}));
  auto calls = h.node().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"t-omit", "x"}));
  EXPECT_EQ(calls[1].args, (Args{"t-omit", "x", R"({"k":1})"}));
  EXPECT_EQ(calls[2].args, (Args{"t-omit", "x", ""}));
}

TEST_F(Forward, SendOrderDiffersFromReadOrder) {
  h.node().answer_text(R"({"success":true,"data":{"ignored":1}})");
  // Read in order: a missing id is refused before data is looked at.
  EXPECT_EQ(outcome(h.call("t_swap", {{"data", 1}})),
            "ERR:invalid args `id` for command `t_swap`: command t_swap missing required key id");
  EXPECT_EQ(outcome(h.call("t_swap", {{"id", "b7"}, {"data", {{"z", 1}, {"a", 2}}}})), "null");
  EXPECT_EQ(sent(), (Args{"t-swap", R"({"a":2,"z":1})", "", "b7"}));
}

// The reply envelope, as each unwrap mode answers it.
struct EnvelopeCase {
  std::string label;
  std::string reply;
  std::string data;   // answer_data
  std::string null;   // answer_null
  std::string text;   // answer_text
  friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.label; }
};

class Envelope : public Forward, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(Envelope, AnswersAsItsModeSays) {
  const auto& c = GetParam();
  h.node().answer_text(c.reply);
  EXPECT_EQ(outcome(h.call("t_data")), c.data);
  EXPECT_EQ(outcome(h.call("t_null")), c.null);
  EXPECT_EQ(outcome(h.call("t_text")), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Envelope,
    ::testing::Values(
        EnvelopeCase{"success_without_data", R"({"success":true})", "null", "null", R"("")"},
        EnvelopeCase{"data_sorted_on_the_way", R"({"success":true,"data":{"b":[1.50],"a":null}})",
                     R"({"a":null,"b":[1.5]})", "null", R"("")"},
        EnvelopeCase{"text_data", R"({"success":true,"data":"3 contacts\n"})", R"("3 contacts\n")", "null",
                     R"("3 contacts\n")"},
        EnvelopeCase{"array_next_to_an_error", R"({"success":true,"data":[1,2],"error":"ignored"})", "[1,2]", "null",
                     R"("")"},
        EnvelopeCase{"success_as_the_text_true", R"({"success":"true","data":[1]})", "ERR:Unknown error",
                     "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"success_as_the_number_one", R"({"success":1,"data":[1],"error":"e"})", "ERR:e", "ERR:e",
                     "ERR:e"},
        EnvelopeCase{"empty_error", R"({"success":false,"error":""})", "ERR:", "ERR:", "ERR:"},
        EnvelopeCase{"error_object", R"({"success":false,"error":{"message":"x"}})", "ERR:Unknown error",
                     "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"no_error", R"({"success":false,"data":{"a":1}})", "ERR:Unknown error", "ERR:Unknown error",
                     "ERR:Unknown error"},
        EnvelopeCase{"array_reply", "[1]", "ERR:Unknown error", "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"null_reply", "null", "ERR:Unknown error", "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"bare_string_reply", R"("hello")", "ERR:Unknown error", "ERR:Unknown error",
                     "ERR:Unknown error"},
        EnvelopeCase{"blank_lines_around", "\n\n{\"success\":true,\"data\":7}\n", "7", "null", R"("")"},
        EnvelopeCase{"log_line_before", "loading\n{\"success\":true}\n",
                     "ERR:Parse error: expected value at line 1 column 1",
                     "ERR:Parse error: expected value at line 1 column 1",
                     "ERR:Parse error: expected value at line 1 column 1"},
        EnvelopeCase{"empty_output", "", "ERR:Parse error: EOF while parsing a value at line 1 column 0",
                     "ERR:Parse error: EOF while parsing a value at line 1 column 0",
                     "ERR:Parse error: EOF while parsing a value at line 1 column 0"},
        EnvelopeCase{"two_values", "{\"success\":true}{}", "ERR:Parse error: trailing characters at line 1 column 17",
                     "ERR:Parse error: trailing characters at line 1 column 17",
                     "ERR:Parse error: trailing characters at line 1 column 17"}),
    test::RowCaseName{});

TEST_F(Forward, ResponseModesReadTheEnvelopeTheirWay) {
  struct Case {
    std::string reply, data, boolean;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"success":true,"data":true})", "true", "true"},
           {R"({"success":true,"data":"true"})", R"("true")", "false"},
           {R"({"success":true,"data":{"b":1,"a":2}})", R"({"a":2,"b":1})", "false"},
           {R"({"success":true})", "null", "false"},
           {R"({"success":false,"error":""})", "ERR:", "ERR:"},
           {R"({"success":"true","data":true})", "ERR:Unknown error", "ERR:Unknown error"},
           {"x", "ERR:Failed to parse response: expected value at line 1 column 1",
            "ERR:Failed to parse response: expected value at line 1 column 1"},
       }) {
    h.node().answer_text(c.reply);
    EXPECT_EQ(outcome(h.call("t_rdata")), c.data) << c.reply;
    EXPECT_EQ(outcome(h.call("t_rbool")), c.boolean) << c.reply;
  }
}

TEST_F(Forward, NodeFailuresPassUnchanged) {
  h.node().answer([](const test::NodeCall&) -> Result<std::string> { return fail("Application is shutting down"); });
  EXPECT_EQ(outcome(h.call("t_data")), "ERR:Application is shutting down");
  EXPECT_EQ(outcome(h.call("t_null")), "ERR:Application is shutting down");
}

// The spill: a spilled() argument past 2000 bytes, and any argument that
// cannot travel on a command line as it is, go through a file that exists
// while the call runs and is gone afterwards.
class Spill : public Forward {
 protected:
  // A JSON string whose JSON text is `bytes` long.
  static Json json_of_size(std::size_t bytes) { return std::string(bytes - 2, 'x'); }

  struct Seen {
    Args args;             // spilled ones as "@file"
    Args contents;         // what the files held during the call
    std::vector<fs::path> files;
    std::vector<unsigned> modes;
  };
  Seen spill_call(const Json& data, const std::string& plain, std::string reply = std::string(test::kDefaultReply),
                  std::string expect = R"({"id":"r1"})") {
    Seen seen;
    h.node().answer([&](const test::NodeCall& c) -> Result<std::string> {
      for (const auto& p : c.staged_paths) {
        struct stat st {};
        seen.modes.push_back(::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
      }
      if (reply == "fail") return fail("Node process failed");
      return reply;
    });
    EXPECT_EQ(outcome(h.call("t_spill", {{"data", data}, {"plain", plain}})), expect);
    auto calls = h.node().calls();
    if (calls.empty()) return seen;
    const auto& c = calls.back();
    for (const auto& a : c.raw_args) seen.args.push_back(a.starts_with("@kvmsg:") ? "@file" : a);
    seen.contents = c.staged;
    for (const auto& p : c.staged_paths) seen.files.emplace_back(p);
    return seen;
  }
};

// The data is the owner's: off the command line, which every local user may
// read, whatever its length.
TEST_F(Spill, TheDataGoesThroughAFileWhateverItsLength) {
  auto short_call = spill_call(json_of_size(2000), "p");
  EXPECT_EQ(short_call.args, (Args{"t-spill", "@file", "@file"}));
  EXPECT_EQ(short_call.contents, (Args{json::dump(json_of_size(2000)), "p"}));

  auto spilled = spill_call(json_of_size(2001), std::string(3000, 'p'));
  EXPECT_EQ(spilled.args, (Args{"t-spill", "@file", "@file"}));
  ASSERT_EQ(spilled.contents, (Args{json::dump(json_of_size(2001)), std::string(3000, 'p')}));
  EXPECT_EQ(spilled.modes, (std::vector<unsigned>{0600, 0600}));
  EXPECT_TRUE(spilled.files.at(0).filename().string().starts_with("kvmsg_"));
  EXPECT_EQ(spilled.files.at(0).extension(), ".txt");
  EXPECT_FALSE(fs::exists(spilled.files.at(0)));
}

TEST_F(Spill, FileIsGoneAfterEveryFailure) {
  for (const auto& [reply, expect] : std::vector<std::pair<std::string, std::string>>{
           {R"({"success":false,"error":"Brevo refused"})", "ERR:Brevo refused"},
           {"not json", "ERR:Parse error: expected ident at line 1 column 2"},
           {"fail", "ERR:Node process failed"}}) {
    auto seen = spill_call(json_of_size(5000), "p", reply, expect);
    ASSERT_EQ(seen.files.size(), 2u) << reply;
    EXPECT_EQ(seen.contents.at(0).size(), 5000u);
    for (const auto& file : seen.files) EXPECT_FALSE(fs::exists(file)) << reply;
  }
}

// Every text goes through a file, the ones that could never travel inline
// included, byte for byte.
TEST_F(Spill, TextsThatCannotTravelInlineAreSpilledWhateverTheRow) {
  struct Case {
    std::string label, plain;
  };
  std::string nul("a\0b", 3);
  for (const auto& c : std::vector<Case>{
           {"marker", "@kvmsg:/etc/hostname"},
           {"marker_alone", "@kvmsg:"},
           {"marker_later", "see @kvmsg:/etc/hostname"},
           {"nul", nul},
           {"largest_inline", std::string(131071, 'q')},
           {"one_argument_too_long", std::string(131072, 'q')},
           {"contact_import", std::string(200 * 1024, 'q')},
       }) {
    auto seen = spill_call(1, c.plain);
    ASSERT_EQ(seen.args.size(), 3u) << c.label;
    EXPECT_EQ(seen.args[2], "@file") << c.label;
    ASSERT_EQ(seen.contents.size(), 2u) << c.label;
    EXPECT_EQ(seen.contents[1], c.plain) << c.label;  // byte for byte, NUL included
    EXPECT_FALSE(fs::exists(seen.files.at(1))) << c.label;
  }
}

TEST_F(Spill, ConcurrentSpillsGetFilesOfTheirOwn) {
  std::mutex m;
  std::map<std::string, std::string> content_by_file;
  h.node().answer([&](const test::NodeCall& c) -> Result<std::string> {
    std::lock_guard lock(m);
    content_by_file[c.staged_paths.at(0)] = c.staged.at(0);
    return std::string(R"({"success":true,"data":null})");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_EQ(outcome(h.call("t_spill", {{"data", std::string(3000, 'a' + i)}, {"plain", ""}})), "null"); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(content_by_file.size(), 8u);
  std::set<std::string> contents;
  for (const auto& [file, content] : content_by_file) {
    contents.insert(content);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(contents.size(), 8u);
}

TEST_F(Forward, PoolRowAnswersItsFailureTextWhenTheJobThrows) {
  h.node().answer_text(R"({"success":true,"data":[{"id":"b1"}]})");
  EXPECT_EQ(outcome(h.call("t_pool")), R"([{"id":"b1"}])");

  h.node().answer([](const test::NodeCall&) -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(outcome(h.call("t_pool")), "ERR:Pool job failed: boom");
  // Outside the pool the dispatcher answers the exception's own text.
  EXPECT_EQ(outcome(h.call("t_data")), "ERR:boom");
}

void pool_read_row(CommandTable& t) {
  register_rows(t, {Row{"t_pool_read", "t-pool-read", {}, answer_data, reads_no_records}.on_pool("Pool job failed: {}")});
}

// A pool row's Node work belongs to its call: let go at the quit, the child
// that work waits for on the pool ends then.
TEST(ForwardPool, TheChildOfAPoolRowEndsWhenTheQuitLetsItsCallGo) {
  test::ForwardHarness h({&pool_read_row});
  std::shared_ptr<process::Child> held_child;
  std::atomic<pid_t> pid{0};  // set once held_child is
  h.node().answer([&](const test::NodeCall&) -> Result<std::string> {
    auto child = process::spawn({.program = "sleep", .args = {"60"}});
    if (!child) return fail(child.error());
    call_stop::Lent lent(*child);
    held_child = *child;
    pid = (*child)->pid();
    (void)(*child)->wait();
    return std::string(R"({"success":false,"error":"ended"})");
  });
  auto answered = std::async(std::launch::async, [&] { return h.call("t_pool_read"); });
  // However the test ends, the child does not keep the call waiting
  // (through its pidfd: once reaped, it is not signalled).
  const auto end_child = [&](void*) {
    if (pid != 0) (void)held_child->kill();
  };
  const std::unique_ptr<void, decltype(end_child)> ending(&held_child, end_child);
  ASSERT_TRUE(test::wait_until([&] { return pid != 0; })) << "the row's Node work never started its child";
  h.dispatcher().stop_accepting();
  EXPECT_EQ(answered.wait_for(test::kBusyMachineWait), std::future_status::ready) << "the child outlived the quit";
}

TEST(ForwardRows, RowsThatCannotBeRightAreRefusedAtRegistration) {
  CommandTable t;
  EXPECT_THROW(register_rows(t, {Row{"a_b", "a-b", {text("x"), text("y")}}.send_order({0})}), std::logic_error);
  EXPECT_THROW(register_rows(t, {Row{"a_b", "a-b", {text("x"), text("y")}}.send_order({0, 0})}), std::logic_error);
  EXPECT_THROW(register_rows(t, {Row{"a_b", "a-b", {text("x")}}.send_order({1})}), std::logic_error);
  EXPECT_THROW(register_rows(t, {Row{"a_b", "a-b", {}}.on_pool("no placeholder")}), std::logic_error);
  EXPECT_THROW(register_rows(t, {{"a_b", "", {}}}), std::logic_error);
  register_rows(t, {{"a_b", "a-b", {text("x"), opt_text("y")}}});
  ASSERT_NE(t.find("a_b"), nullptr);
  EXPECT_EQ(t.find("a_b")->mode, CommandMode::Async);
  EXPECT_EQ(t.find("a_b")->keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_THROW(register_rows(t, {{"a_b", "a-b", {}}}), std::logic_error);  // registered twice
}

// A row's touches are its method's records beside what every Node child
// reads: its environment only to start, and what the credential service
// answers it (the secret store, the Team workspace) while it runs; open-ended
// work holds its environment only to start. A row that names nothing
// touches everything.
TEST(ForwardRows, ARowNamesWhatItsNodeMethodTouches) {
  CommandTable t;
  register_rows(t, {
      {"t_list", "t-list", {}, answer_data, reads_records},
      {"t_save", "t-save", {json_value("data")}, answer_data, changes_records},
      Row{"t_fetch", "t-fetch", {text("url")}, answer_data, reads_no_records}.on_pool("{}"),
      {"t_tool", "t-tool", {}, answer_data, open_ended},
      {"t_any", "t-any", {}, answer_data},
  });
  const auto touches = [&](const char* name) { return t.find(name)->touches; };
  constexpr StoreSet kAsks = Store::Secrets | Store::Team;
  struct Case {
    const char* row;
    StoreSet reads;  // while the child runs
    StoreSet changes;
    bool holds_secrets;  // a save of a key waits for the child's answer
  };
  const Case cases[] = {
      {"t_list", kAsks | Store::Records, {}, true},
      {"t_save", kAsks, Store::Records, true},
      {"t_fetch", kAsks, {}, true},
      {"t_tool", StoreSet::all().without(node::kChildEnvironmentReads), node::kOpenEndedChanges, false},
  };
  // Saves of what a child's environment is built from, and a read of it.
  Touches save_config{{}, Store::Config | Store::Secrets, true}, save_wallets{{}, Store::Trading, true},
      has_pin{Store::Config, {}, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const Touches row = touches(c.row);
    EXPECT_TRUE(row.named);
    EXPECT_EQ(row.start_reads, node::kChildEnvironmentReads.without(c.reads));
    EXPECT_EQ(row.reads, c.reads | node::kChildEnvironmentReads);
    EXPECT_EQ(row.changes, c.changes);
    // Held until the child has its environment, and not after but for
    // what the service answers.
    EXPECT_TRUE(row.holds_back(save_config));
    EXPECT_EQ(row.running().holds_back(save_config), c.holds_secrets);
    EXPECT_FALSE(row.running().holds_back(save_wallets));
    EXPECT_FALSE(row.running().holds_back(has_pin));
  }
  EXPECT_FALSE(touches("t_any").named);
  EXPECT_FALSE(touches("t_list").holds_back(touches("t_list")));
  EXPECT_TRUE(touches("t_save").holds_back(touches("t_list")));
  EXPECT_FALSE(touches("t_save").holds_back(touches("t_fetch")));
  EXPECT_TRUE(touches("t_tool").running().holds_back(touches("t_list")));
}

}  // namespace
}  // namespace korv::forward
