#include <gtest/gtest.h>

#include <functional>

#include "chat/chat_records.hpp"

namespace korv::chat {
namespace {

// Reads the text as the record and writes it back: the compact text, or
// "ERR:" and the reader's message without its position (which must be there).
template <class T>
std::string round_trip(std::string_view text) {
  auto value = json::read<T>(text);
  if (value) return json::write(*value);
  const auto& error = value.error();
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos || error.find(" column ", at) == std::string::npos) return "NO POSITION:" + error;
  return "ERR:" + error.substr(0, at);
}

struct Case {
  std::string name;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};

TEST(ChatRecords, ReadInBothFormsAndWrittenInFieldOrder) {
  const auto agent = &round_trip<AgentResponse>;
  const auto step = &round_trip<AgentStep>;
  const auto summary = &round_trip<SkillSummary>;
  const auto detail = &round_trip<SkillDetail>;
  const auto message = &round_trip<Message>;
  const auto session = &round_trip<Session>;
  const auto chat = &round_trip<ChatResponse>;
  const auto rag = &round_trip<SkillRagQueryResult>;
  const std::string step_text = R"({"id":"s1","type":"tool","content":"c","timestamp":-5})";
  const std::vector<Case> cases = {
      {"optional members absent are written as null", agent, R"({"finished":true,"steps":[],"response":"r"})",
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":null,"usage":null})"},
      {"needsConfirmation null is not given", agent,
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":null})",
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":null,"usage":null})"},
      {"needsConfirmation false is given", agent,
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":false})",
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":false,"usage":null})"},
      {"array form; object members come back sorted", agent, R"(["r",[],false,{"b":1,"a":[{"d":1,"c":2}]},7])",
       R"({"response":"r","steps":[],"finished":false,"needsConfirmation":{"a":[{"c":2,"d":1}],"b":1},"usage":7})"},
      {"a step inside, negative timestamp, metadata null", agent,
       R"({"response":"r","steps":[)" + step_text + R"(],"finished":true,"extra":{"x":[1,2]}})",
       R"({"response":"r","steps":[{"id":"s1","type":"tool","content":"c","timestamp":-5,"metadata":null}],"finished":true,"needsConfirmation":null,"usage":null})"},
      {"array form one short", agent, R"(["r",[],true,null])",
       "ERR:invalid length 4, expected struct AgentResponse with 5 elements"},
      {"a string where the record belongs", agent, R"("done")",
       "ERR:invalid type: string \"done\", expected struct AgentResponse"},
      {"missing required member", agent, R"({"response":"r","steps":[]})", "ERR:missing field `finished`"},
      {"fractional timestamp", step, R"({"id":"s","type":"t","content":"c","timestamp":1.5})",
       "ERR:invalid type: floating point `1.5`, expected i64"},
      {"timestamp as digits in a string", step, R"({"id":"s","type":"t","content":"c","timestamp":"12"})",
       "ERR:invalid type: string \"12\", expected i64"},
      {"a bad step fails the whole response", agent,
       R"({"response":"r","steps":[{"id":"s","type":"t","content":"c"}],"finished":true})",
       "ERR:missing field `timestamp`"},
      {"extra key dropped, description null, gate null", summary,
       R"({"name":"n","description":null,"source":"user","path":"/p","enabled":true,"eligible":false,"gate":null,"zzz":1})",
       R"({"name":"n","description":null,"version":null,"source":"user","path":"/p","enabled":true,"eligible":false,"gate":null})"},
      {"gate members sorted", summary,
       R"(["n","d","1.0","s","/p",false,true,{"z":1,"m":2,"a":3}])",
       R"({"name":"n","description":"d","version":"1.0","source":"s","path":"/p","enabled":false,"eligible":true,"gate":{"a":3,"m":2,"z":1}})"},
      {"gate is required", summary, R"({"name":"n","source":"s","path":"/p","enabled":true,"eligible":true})",
       "ERR:missing field `gate`"},
      {"name twice", summary, R"({"name":"n","name":"n","source":"s"})", "ERR:duplicate field `name`"},
      {"enabled null", summary, R"({"name":"n","source":"s","path":"/p","enabled":null})",
       "ERR:invalid type: null, expected a boolean"},
      {"detail in full", detail,
       R"({"name":"n","source":"s","path":"/p","enabled":true,"eligible":true,"gate":{},"frontmatter":{"b":2,"a":1},"body":"# B"})",
       R"({"name":"n","description":null,"version":null,"source":"s","path":"/p","enabled":true,"eligible":true,"gate":{},"frontmatter":{"a":1,"b":2},"body":"# B"})"},
      {"detail without body", detail,
       R"({"name":"n","source":"s","path":"/p","enabled":true,"eligible":true,"gate":{},"frontmatter":{}})",
       "ERR:missing field `body`"},
      {"first missing field in field order", detail,
       R"({"source":"s","path":"/p","enabled":true,"eligible":true,"gate":{},"frontmatter":{}})",
       "ERR:missing field `name`"},
      {"detail array form has ten elements", detail, R"(["n",null,null,"s","/p",true,true,null,null])",
       "ERR:invalid length 9, expected struct SkillDetail with 10 elements"},
      {"message as an array", message, R"(["user","hi"])", R"({"role":"user","content":"hi"})"},
      {"message array too short", message, R"(["user"])", "ERR:invalid length 1, expected struct Message with 2 elements"},
      {"message array too long", message, R"(["user","hi","more"])", "ERR:trailing characters"},
      {"empty session", session, R"({"messages":[]})", R"({"messages":[],"agentMessages":null})"},
      {"agent messages kept as they came", session, R"({"messages":[["a","b"]],"agentMessages":[null,{"y":1,"x":2}]})",
       R"({"messages":[{"role":"a","content":"b"}],"agentMessages":[null,{"x":2,"y":1}]})"},
      {"session messages are required", session, R"({"agentMessages":[]})", "ERR:missing field `messages`"},
      {"one-field record, array form short", chat, "[]",
       "ERR:invalid length 0, expected struct ChatResponse with 1 element"},
      {"skill search result", rag, R"({"xml":"<s/>","skills":null})", R"({"skills":null,"xml":"<s/>"})"},
      {"skill search result needs xml", rag, R"({"skills":[]})", "ERR:missing field `xml`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

}  // namespace
}  // namespace korv::chat
