#include <gtest/gtest.h>

#include "node/api_response.hpp"
#include "node/project_records.hpp"

namespace korv::node {
namespace {

// What each convention makes of one reply: the value written as JSON, or
// "ERR:" and the error text.
template <class T>
std::string data_first(std::string_view reply) {
  auto r = unwrap_data<T>(reply);
  return r ? json::write(*r) : "ERR:" + r.error();
}
std::string success_first(std::string_view reply) {
  auto r = unwrap_ok(reply);
  return r ? "ok" : "ERR:" + r.error();
}
std::string generic(std::string_view reply) {
  auto r = unwrap_json(reply);
  return r ? json::dump(*r) : "ERR:" + r.error();
}

struct Case {
  std::string reply;
  std::string data_first;     // read as ApiResponse<Json>
  std::string success_first;
  std::string generic;
};

TEST(Unwrapping, TheThreeConventionsOnOneSetOfReplies) {
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"a":1}})", R"({"a":1})", "ok", R"({"a":1})"},
      // data present wins, whatever success says; the error text is dropped
      {R"({"success":false,"data":[1],"error":"boom"})", "[1]", "ERR:boom", "ERR:boom"},
      // data null or missing
      {R"({"success":true,"data":null})", "ERR:Unknown error", "ok", "null"},
      {R"({"success":true})", "ERR:Unknown error", "ok", "null"},
      // an empty error text is still the error
      {R"({"success":false,"error":""})", "ERR:", "ERR:", "ERR:"},
      {R"({"success":false})", "ERR:Unknown error", "ERR:Unknown error", "ERR:Unknown error"},
      // extra members are skipped
      {R"({"extra":{"deep":[1,2]},"success":true,"data":"d","more":null})", R"("d")", "ok", R"("d")"},
      // success must be the boolean true for the generic convention
      {R"({"success":1,"data":"d","error":"e"})",
       "ERR:Failed to parse response: invalid type: integer `1`, expected a boolean at line 1 column 12",
       "ERR:Failed to parse response: invalid type: integer `1`, expected a boolean at line 1 column 12", "ERR:e"},
      {R"({"data":[]})", "ERR:Failed to parse response: missing field `success` at line 1 column 11",
       "ERR:Failed to parse response: missing field `success` at line 1 column 11", "ERR:Unknown error"},
      {R"({"success":true,"success":true})", "ERR:Failed to parse response: duplicate field `success` at line 1 column 25",
       "ERR:Failed to parse response: duplicate field `success` at line 1 column 25", "null"},
      // a log line before the document, a second document after it
      {"Starting\n{\"success\":true}", "ERR:Failed to parse response: expected value at line 1 column 1",
       "ERR:Failed to parse response: expected value at line 1 column 1",
       "ERR:Parse error: expected value at line 1 column 1"},
      {"{\"success\":true,\"data\":1}\n{}", "ERR:Failed to parse response: trailing characters at line 2 column 1",
       "ERR:Failed to parse response: trailing characters at line 2 column 1",
       "ERR:Parse error: trailing characters at line 2 column 1"},
      {"\n\n  {\"success\":true,\"data\":2}\n\n", "2", "ok", "2"},
      {"", "ERR:Failed to parse response: EOF while parsing a value at line 1 column 0",
       "ERR:Failed to parse response: EOF while parsing a value at line 1 column 0",
       "ERR:Parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(data_first<Json>(c.reply), c.data_first);
    EXPECT_EQ(success_first(c.reply), c.success_first);
    EXPECT_EQ(generic(c.reply), c.generic);
  }
}

TEST(Unwrapping, ErrorOfTheWrongTypeIsNeverShownAsTheError) {
  auto r = unwrap_data<Json>(R"({"success":false,"error":{"secret":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse response: invalid type: map, expected a string")) << r.error();
}

TEST(Unwrapping, CommandsMayNameTheirOwnParseMessage) {
  EXPECT_EQ(unwrap_data<Json>("oops", "Failed to parse startup-batch response").error(),
            "Failed to parse startup-batch response: expected value at line 1 column 1");
}

TEST(ProjectRecords, ReadStrictlyAndWrittenWithIdAndNameOnly) {
  struct RecordCase {
    std::string reply;
    std::string expected;
  };
  const std::vector<RecordCase> topics = {
      {R"({"success":true,"data":{"name":"T","id":"t1","color":"red","n":[1]}})", R"({"id":"t1","name":"T"})"},
      {R"([true,{"id":"t1","name":"T"},null])", R"({"id":"t1","name":"T"})"},
      {R"([true,["t2","U"],null])", R"({"id":"t2","name":"U"})"},
      {R"({"success":false,"data":{"id":"t3","name":"V"},"error":"ignored"})", R"({"id":"t3","name":"V"})"},
      {R"({"success":true,"data":{"id":7,"name":"x"}})",
       "ERR:Failed to parse response: invalid type: integer `7`, expected a string at line 1 column 30"},
      {R"({"success":true,"data":{"id":"a"}})", "ERR:Failed to parse response: missing field `name` at line 1 column 33"},
      {R"({"success":true,"data":{}})", "ERR:Failed to parse response: missing field `id` at line 1 column 25"},
      {R"([true,{"id":"t1","name":"T"}])",
       "ERR:Failed to parse response: invalid length 2, expected struct ApiResponse with 3 elements at line 1 column 29"},
      {R"([true,{"id":"t1","name":"T"},null,1])", "ERR:Failed to parse response: trailing characters at line 1 column 35"},
      {R"({"success":true,"data":"t"})",
       "ERR:Failed to parse response: invalid type: string \"t\", expected struct Topic at line 1 column 26"},
  };
  for (const auto& c : topics) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(data_first<Topic>(c.reply), c.expected);
  }

  EXPECT_EQ(data_first<std::vector<Project>>(R"({"success":true,"data":[]})"), "[]");
  EXPECT_EQ(data_first<std::vector<Project>>(R"({"success":true,"data":[{"id":"b","name":"B"},["a","A"]]})"),
            R"([{"id":"b","name":"B"},{"id":"a","name":"A"}])");
}

}  // namespace
}  // namespace korv::node
