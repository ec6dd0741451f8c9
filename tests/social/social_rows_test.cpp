// What each social, community, media and tool-proxy command sends to the
// Node program and answers, case by case.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/forward_harness.hpp"

namespace korv::social {
// Declared by hand at namespace korv::social scope, outside the unnamed namespace, so that it
// names the function linked in from elsewhere. Inside the unnamed namespace it would declare a
// different, internal function with no definition.
void register_commands(CommandTable&);

namespace {
using namespace test::rows;

// The address of register_commands is a template argument, so the command table under test is
// fixed at compile time. The three instantiations below share this one suite and are told apart by
// their prefixes Queue, Community and Media.
class SocialRows : public test::RowTable<&register_commands> {};
// One body serves each row of the three tables: check() comes from the base and works from the row
// that gtest passes as the parameter. A new case therefore needs a new row, not a new test.
TEST_P(SocialRows, SendsAndAnswers) { check(); }

// A row reads: case name, command, payload, arguments for Node with the subcommand first, outcome
// and, where it differs from the default, Node's reply. An absent or null filterJson is sent as
// "{}", but an empty one stays "". For send_now only the boolean true in data gives "true"; the
// text "true" or no data gives "false". The text "true" in success counts as failure. An error
// that is not a string becomes "Unknown error", while an empty string is kept, leaving a bare
// "ERR:". Case names must be unique within one instantiation.
INSTANTIATE_TEST_SUITE_P(
    Queue, SocialRows,
    ::testing::Values(
        RowCase{"compose", "social_posts_compose", {{"requestJson", R"({"text":"hi"})"}},
                {"social-posts-compose", R"({"text":"hi"})"}, D},
        RowCase{"compose_without_data", "social_posts_compose", {{"requestJson", "x"}}, {"social-posts-compose", "x"},
                N, R"({"success":true})"},
        RowCase{"compose_missing", "social_posts_compose", {}, {}, missing_key("social_posts_compose", "requestJson")},
        RowCase{"save_not_json_sent_as_is", "social_posts_save", {{"rowJson", "{not json"}},
                {"social-posts-save", "{not json"}, D},
        RowCase{"save_wrong_type", "social_posts_save", {{"rowJson", {{"a", 1}}}}, {},
                wrong_type("social_posts_save", "rowJson", "invalid type: map, expected a string")},
        RowCase{"send_now_true", "social_posts_send_now", {{"id", "p1"}}, {"social-posts-send-now", "p1"}, "true",
                R"({"success":true,"data":true})"},
        RowCase{"send_now_object", "social_posts_send_now", {{"id", "p1"}}, {"social-posts-send-now", "p1"}, "false"},
        RowCase{"send_now_text_true", "social_posts_send_now", {{"id", "p1"}}, {"social-posts-send-now", "p1"}, "false",
                R"({"success":true,"data":"true"})"},
        RowCase{"send_now_no_data", "social_posts_send_now", {{"id", "p1"}}, {"social-posts-send-now", "p1"}, "false",
                R"({"success":true})"},
        RowCase{"cancel_failed", "social_posts_cancel", {{"id", "p1"}}, {"social-posts-cancel", "p1"},
                "ERR:already sent", R"({"success":false,"error":"already sent"})"},
        RowCase{"cancel_null_id", "social_posts_cancel", {{"id", nullptr}}, {},
                wrong_type("social_posts_cancel", "id", kNotString)},
        RowCase{"delete", "social_posts_delete", {{"id", ""}}, {"social-posts-delete", ""}, "true",
                R"({"success":true,"data":true})"},
        RowCase{"counts_absent", "social_posts_counts", {}, {"social-posts-counts", "{}"}, D},
        RowCase{"counts_null", "social_posts_counts", {{"filterJson", nullptr}}, {"social-posts-counts", "{}"}, D},
        RowCase{"counts_empty", "social_posts_counts", {{"filterJson", ""}}, {"social-posts-counts", ""}, D},
        RowCase{"list_absent", "social_posts_list", {}, {"social-posts-list", "{}"}, D},
        RowCase{"list_given", "social_posts_list", {{"filterJson", R"({"state":"queued"})"}},
                {"social-posts-list", R"({"state":"queued"})"}, R"([{"b":1,"z":2}])",
                R"({"success":true,"data":[{"z":2,"b":1}]})"},
        RowCase{"success_as_text", "social_posts_list", {}, {"social-posts-list", "{}"}, "ERR:Unknown error",
                R"({"success":"true","data":[]})"},
        RowCase{"success_as_text_with_error", "social_posts_send_now", {{"id", "p"}}, {"social-posts-send-now", "p"},
                "ERR:busy", R"({"success":"true","error":"busy"})"},
        RowCase{"error_object", "social_posts_compose", {{"requestJson", "{}"}}, {"social-posts-compose", "{}"},
                "ERR:Unknown error", R"({"success":false,"error":{"m":"x"}})"},
        RowCase{"error_empty", "social_posts_compose", {{"requestJson", "{}"}}, {"social-posts-compose", "{}"}, "ERR:",
                R"({"success":false,"error":""})"}),
    test::RowCaseName{});

// Optional values here keep their place as empty strings, since Node receives them by position:
// run_now with configJson "c" and jobId "j" sends "c", "", "j", so the job cannot slide into the
// language slot. The two announcement commands have fallback messages of their own, used when the
// reply has no error string, as with error 5 or a reply of "[]". An error string from Node wins
// over the fallback even when it is empty. Payload keys a command does not know, such as
// "ignored", are not sent.
INSTANTIATE_TEST_SUITE_P(
    Community, SocialRows,
    ::testing::Values(
        RowCase{"connections", "social_connections", {{"ignored", 1}}, {"social-connections"}, R"(["x"])",
                R"({"success":true,"data":["x"]})"},
        RowCase{"connections_failed", "social_connections", {}, {"social-connections"}, "ERR:Unknown error",
                R"({"success":false})"},
        RowCase{"post_connections_text", "community_post_connections", {}, {"community-post-connections"}, R"("x")",
                R"({"success":true,"data":"x"})"},
        RowCase{"post_connections_no_data", "community_post_connections", {}, {"community-post-connections"}, N,
                R"({"success":true})"},
        RowCase{"destinations_absent", "community_announcement_destinations", {},
                {"community-announcement-destinations", ""}, D},
        RowCase{"destinations_null", "community_announcement_destinations", {{"businessId", nullptr}},
                {"community-announcement-destinations", ""}, D},
        RowCase{"destinations_fallback", "community_announcement_destinations", {{"businessId", "b1"}},
                {"community-announcement-destinations", "b1"}, "ERR:Could not resolve announcement destinations.",
                R"({"success":"true"})"},
        RowCase{"destinations_not_object", "community_announcement_destinations", {},
                {"community-announcement-destinations", ""}, "ERR:Could not resolve announcement destinations.", "[]"},
        // A Node error that happens to read "Unknown error" stays that text.
        RowCase{"destinations_error_text", "community_announcement_destinations", {},
                {"community-announcement-destinations", ""}, "ERR:Unknown error",
                R"({"success":false,"error":"Unknown error"})"},
        RowCase{"send_fallback_number_error", "community_announcement_send", {{"payloadJson", "{}"}},
                {"community-announcement-send", "{}"}, "ERR:Community announcement failed.",
                R"({"success":false,"error":5})"},
        RowCase{"send_empty_error", "community_announcement_send", {{"payloadJson", "not json"}},
                {"community-announcement-send", "not json"}, "ERR:", R"({"success":false,"error":""})"},
        RowCase{"send_missing", "community_announcement_send", {}, {},
                missing_key("community_announcement_send", "payloadJson")},
        RowCase{"run_now_config_only", "community_post_run_now", {{"configJson", "{}"}},
                {"community-post-run-now", "{}", "", ""}, D},
        RowCase{"run_now_all", "community_post_run_now", {{"configJson", "c"}, {"languageCode", "de"}, {"jobId", "j"}},
                {"community-post-run-now", "c", "de", "j"}, D},
        RowCase{"run_now_job_only", "community_post_run_now", {{"configJson", "c"}, {"jobId", "j"}},
                {"community-post-run-now", "c", "", "j"}, D},
        RowCase{"run_now_missing", "community_post_run_now", {{"jobId", "j"}}, {},
                missing_key("community_post_run_now", "configJson")},
        RowCase{"run_now_wrong_type", "community_post_run_now", {{"configJson", "c"}, {"languageCode", 1}}, {},
                wrong_type("community_post_run_now", "languageCode", "invalid type: integer `1`, expected a string")}),
    test::RowCaseName{});

// Arguments follow the command's own order, not the payload's: set_heygen sends id, avatarId,
// voiceId although voiceId is written first. Unlike the community commands, tool_call_proxy drops
// an absent or null businessId altogether, giving three arguments, while an empty one is still
// sent as a fourth, "". Node can thus tell no business from an empty one.
INSTANTIATE_TEST_SUITE_P(
    Media, SocialRows,
    ::testing::Values(
        RowCase{"runway_test", "runway_test", {}, {"runway-test"}, D},
        RowCase{"heygen_test", "heygen_test", {}, {"heygen-test"}, "ERR:No HeyGen key",
                R"({"success":false,"error":"No HeyGen key"})"},
        RowCase{"voices_array", "heygen_list_voices", {}, {"heygen-list-voices"}, "[1,2]",
                R"({"success":true,"data":[1,2]})"},
        RowCase{"voices_null", "heygen_list_voices", {}, {"heygen-list-voices"}, N, R"({"success":true,"data":null})"},
        RowCase{"avatars", "heygen_list_avatars", {}, {"heygen-list-avatars"}, D},
        RowCase{"set_heygen", "agent_set_heygen", {{"voiceId", "v"}, {"id", "a"}, {"avatarId", "av"}},
                {"agent-set-heygen", "a", "av", "v"}, D},
        RowCase{"set_heygen_missing_voice", "agent_set_heygen", {{"id", "a"}, {"avatarId", "av"}}, {},
                missing_key("agent_set_heygen", "voiceId")},
        RowCase{"proxy_absent_business", "tool_call_proxy", {{"name", "t"}, {"params", "{}"}},
                {"tool-call-proxy", "t", "{}"}, D},
        RowCase{"proxy_null_business", "tool_call_proxy", {{"name", "t"}, {"params", "{}"}, {"businessId", nullptr}},
                {"tool-call-proxy", "t", "{}"}, D},
        RowCase{"proxy_empty_business", "tool_call_proxy", {{"name", "t"}, {"params", ""}, {"businessId", ""}},
                {"tool-call-proxy", "t", "", ""}, D},
        RowCase{"proxy_business", "tool_call_proxy", {{"name", "t"}, {"params", "p"}, {"businessId", "b1"}},
                {"tool-call-proxy", "t", "p", "b1"}, D},
        RowCase{"proxy_missing_params", "tool_call_proxy", {{"name", "t"}}, {}, missing_key("tool_call_proxy", "params")},
        RowCase{"proxy_params_object", "tool_call_proxy", {{"name", "t"}, {"params", {{"a", 1}}}}, {},
                wrong_type("tool_call_proxy", "params", "invalid type: map, expected a string")}),
    test::RowCaseName{});

// A reply that is not one JSON document: the reader's message after the prefix.
TEST(SocialReplies, UnreadableRepliesNameTheReaderFault) {
  test::ForwardHarness h({&register_commands});
  // The three replies are empty, a log line before the JSON, and two documents in a row. The last
  // two contain a valid success object, so a reader that searched for it or stopped after the
  // first document would wrongly report success.
  for (const char* reply : {"", "log line\n{\"success\":true}", "{\"success\":true} {}"}) {
    // The answer stays in force until it is set again, so one setting covers the four calls below.
    h.node().answer_text(reply);
    // The first element spells out its type because the braced ones after it give the compiler
    // nothing to deduce from. The destinations command is included because it has its own fallback
    // message, which must not replace the parse error.
    for (auto [command, payload] : {std::pair<const char*, Json>{"social_posts_list", Json::object()},
                                    {"social_posts_cancel", {{"id", "p"}}},
                                    {"community_announcement_destinations", Json::object()},
                                    {"tool_call_proxy", {{"name", "t"}, {"params", "{}"}}}}) {
      auto out = test::outcome(h.call(command, payload));
      // The prefix is exactly 30 characters long, so a size above 30 proves that some reader
      // message follows it.
      EXPECT_TRUE(out.starts_with("ERR:Failed to parse response: ") && out.size() > 30) << command << ": " << out;
    }
  }
  // Whitespace around a single document is accepted: the blank lines before and the newline after
  // do not count as extra content, and data 1 comes back as "1".
  h.node().answer_text("\n\n{\"success\":true,\"data\":1}\n");
  EXPECT_EQ(test::outcome(h.call("social_connections")), "1");
}

// The payloads that go through a file do so past 2000 bytes, and the file is
// gone once the command has answered, after a failed reply too.
TEST(SocialReplies, LongPayloadsTravelInFilesThatAreRemoved) {
  test::ForwardHarness h({&register_commands});
  struct Case {
    const char* command;
    Json payload;
    // Index 0 is the subcommand, so a sole payload sits at 1. For tool_call_proxy the name comes
    // first, which puts params at 2, and a businessId after it does not shift that.
    std::size_t at;  // argument index of the payload
    bool spilled;
  };
  // Plain letters need no JSON escaping, so n is also the exact byte length of the argument.
  auto text_of = [](std::size_t n) { return std::string(n, 'p'); };
  // The 2000 and 2001 pairs stand on both sides of a length limit and expect the same result. The
  // last payload already starts with the reference prefix, so sent directly it would be taken for
  // a path instead of text.
  std::vector<Case> cases = {
      // The payloads are the owner's: in a file whatever their length.
      {"community_announcement_send", {{"payloadJson", text_of(2000)}}, 1, true},
      {"community_announcement_send", {{"payloadJson", text_of(2001)}}, 1, true},
      {"tool_call_proxy", {{"name", "t"}, {"params", text_of(2000)}}, 2, true},
      {"tool_call_proxy", {{"name", "t"}, {"params", text_of(2001)}, {"businessId", "b"}}, 2, true},
      // Rows not marked long go through a file too.
      {"social_posts_save", {{"rowJson", text_of(100000)}}, 1, true},
      {"social_posts_save", {{"rowJson", text_of(128 * 1024)}}, 1, true},
      // A text that reads as a file reference goes in a file of its own.
      {"social_posts_compose", {{"requestJson", "@kvmsg:/etc/passwd"}}, 1, true},
  };
  // Each case runs once with a successful reply and once with a failed one, because the files must
  // be removed on both paths.
  for (bool ok : {true, false}) {
    h.node().answer_text(ok ? R"({"success":true,"data":1})" : R"({"success":false})");
    for (const auto& c : cases) {
      // The dump size tells apart cases of the same command: the two announcement payloads show as
      // 2018 and 2019, the text plus 18 characters of JSON around it.
      SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.payload.dump().size()));
      // The harness is shared by all cases and its call list keeps growing, so the count is taken
      // first and compared after the call.
      auto before = h.node().count();
      (void)h.call(c.command, c.payload);
      // Held in a local variable because the reference taken from back() below points into it.
      auto calls = h.node().calls();
      // ASSERT rather than EXPECT: with no recorded call, back() on an empty list would be
      // undefined. A failure here ends the whole test, not just this case.
      ASSERT_EQ(calls.size(), before + 1);
      const auto& call = calls.back();
      // The proxy payload has several keys, and the first one may be name or businessId, so params
      // is picked by name. The other payloads have a single key, which begin() finds.
      auto key = c.payload.contains("params") ? "params" : c.payload.begin().key();
      const std::string sent = c.payload[key];
      if (!c.spilled) {
        EXPECT_EQ(call.raw_args.at(c.at), sent);
        EXPECT_TRUE(call.staged.empty());
        continue;
      }
      // raw_args holds what was put on the command line, args the text after a reference is
      // resolved. For the payload that itself begins with the prefix this check alone proves
      // little; the comparison on the next line shows that the text arrived unchanged and was not
      // followed as a path.
      EXPECT_TRUE(call.raw_args.at(c.at).starts_with("@kvmsg:"));
      EXPECT_EQ(call.args.at(c.at), sent);
      // Checked after the call has returned, when the files must already be gone; the comparison
      // above therefore relies on content the harness captured while the command ran.
      for (const auto& p : call.staged_paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    }
  }
}

}  // namespace
}  // namespace korv::social
