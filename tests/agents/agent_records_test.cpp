// Reading the agents records from a parsed reply and writing them back.
#include "agents/agent_records.hpp"

#include <gtest/gtest.h>

#include "core/json_from_value.hpp"

namespace korv::agents {
namespace {

// The record read from the parsed text and written again, or "ERR:" and the
// reader's message.
template <class T>
std::string reread(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "PARSE:" + parsed.error();
  auto value = json::from_value<T>(*parsed);
  return value ? json::write(*value) : "ERR:" + value.error();
}

struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* expected;
};

constexpr auto agent = &reread<AgentRecord>;
constexpr auto agents = &reread<std::vector<AgentRecord>>;
constexpr auto history = &reread<std::vector<DispatchHistoryEntry>>;
constexpr auto file = &reread<ReferenceFileInfo>;
constexpr auto files = &reread<std::vector<ReferenceFileInfo>>;

TEST(AgentRecords, ReadFromTheParsedReplyAndWrittenInDeclaredOrder) {
  const Case cases[] = {
      {"members in declared order; unknown and null ones dropped; an empty list kept", agent,
       R"({"createdAt":"2024-01-01","description":"x","title":null,"allowedTools":[],"persona":"p",
           "model":"m","name":"n","id":"a1","heygenAvatarVariants":{"b":1,"a":{"d":[],"c":null}},"preset":false})",
       R"({"id":"a1","name":"n","model":"m","persona":"p","allowedTools":[],"preset":false,)"
       R"("heygenAvatarVariants":{"a":{"c":null,"d":[]},"b":1},"createdAt":"2024-01-01"})"},
      {"every field", agent,
       R"({"id":"1","name":"2","title":"3","model":"4","provider":"5","persona":"6","role":"7","allowedTools":["8"],
           "avatarUrl":"9","gender":"10","voice":"11","preset":true,"referenceFiles":["12"],"heygenAvatarId":"13",
           "heygenAvatarVariants":[14],"heygenVoiceId":"15","createdAt":"16"})",
       R"({"id":"1","name":"2","title":"3","model":"4","provider":"5","persona":"6","role":"7","allowedTools":["8"],)"
       R"("avatarUrl":"9","gender":"10","voice":"11","preset":true,"referenceFiles":["12"],"heygenAvatarId":"13",)"
       R"("heygenAvatarVariants":[14],"heygenVoiceId":"15","createdAt":"16"})"},
      {"a repeated key counts with its last value", agent,
       R"({"id":"first","id":"last","name":"n","model":"m","persona":"p","createdAt":"c"})",
       R"({"id":"last","name":"n","model":"m","persona":"p","createdAt":"c"})"},
      {"a snake-case key fills nothing", agent, R"({"id":"a","name":"n","model":"m","persona":"p","created_at":"c"})",
       "ERR:missing field `createdAt`"},
      {"createdAt as a number", agent, R"({"id":"a","name":"n","model":"m","persona":"p","createdAt":5})",
       "ERR:invalid type: integer `5`, expected a string"},
      {"preset as a string", agent, R"({"id":"a","name":"n","model":"m","persona":"p","createdAt":"c","preset":"true"})",
       R"(ERR:invalid type: string "true", expected a boolean)"},
      {"a required text given as null", agent, R"({"id":"a","name":"n","model":"m","persona":null,"createdAt":"c"})",
       "ERR:invalid type: null, expected a string"},
      {"a list element that is not a text", agent,
       R"({"id":"a","name":"n","model":"m","persona":"p","createdAt":"c","allowedTools":["web",1]})",
       "ERR:invalid type: integer `1`, expected a string"},
      {"a list that is not an array", agent,
       R"({"id":"a","name":"n","model":"m","persona":"p","createdAt":"c","referenceFiles":"x"})",
       R"(ERR:invalid type: string "x", expected a sequence)"},
      {"of two faults the one under the smaller key is reported", agent,
       R"({"name":1,"createdAt":2,"id":"a","model":"m","persona":"p"})",
       "ERR:invalid type: integer `2`, expected a string"},
      {"a wrong kind is reported before a missing key", agent, R"({"voice":7})",
       "ERR:invalid type: integer `7`, expected a string"},
      {"the first missing key in field order", agent, R"({"model":"m","createdAt":"c"})", "ERR:missing field `id`"},
      {"a text in place of the record", agent, R"("agent")", R"(ERR:invalid type: string "agent", expected struct AgentRecord)"},
      {"null in place of the record", agent, "null", "ERR:invalid type: null, expected struct AgentRecord"},
      {"array form with every optional position null", agent,
       R"(["a","n",null,"m",null,"p",null,null,null,null,null,null,null,null,null,null,"c"])",
       R"({"id":"a","name":"n","model":"m","persona":"p","createdAt":"c"})"},
      {"array form of 16 elements", agent, R"(["a","n",null,"m",null,"p",null,null,null,null,null,null,null,null,null,null])",
       "ERR:invalid length 16, expected struct AgentRecord with 17 elements"},
      {"array form of 18 elements", agent,
       R"(["a","n",null,"m",null,"p",null,null,null,null,null,null,null,null,null,null,"c",1])",
       "ERR:invalid length 18, expected fewer elements in array"},
      {"array form of 18 elements with a wrong kind inside reports the kind", agent,
       R"(["a","n",3,"m",null,"p",null,null,null,null,null,null,null,null,null,null,"c",1])",
       "ERR:invalid type: integer `3`, expected a string"},
      {"one bad record fails the whole list", agents,
       R"([{"id":"a","name":"n","model":"m","persona":"p","createdAt":"c"},{"id":"b"}])", "ERR:missing field `name`"},
      {"a list that is not an array", agents, R"({"agents":[]})", "ERR:invalid type: map, expected a sequence"},
      {"history: both forms, the extra key dropped", history,
       R"([{"timestamp":"t","result":"r","task":"k","id":"1","extra":true},["2","k2","r2","t2"]])",
       R"([{"id":"1","task":"k","result":"r","timestamp":"t"},{"id":"2","task":"k2","result":"r2","timestamp":"t2"}])"},
      {"history: a numeric timestamp", history, R"([{"id":"1","task":"k","result":"r","timestamp":17}])",
       "ERR:invalid type: integer `17`, expected a string"},
      {"history: a null result", history, R"([{"id":"1","task":"k","result":null,"timestamp":"t"}])",
       "ERR:invalid type: null, expected a string"},
      {"history: a missing result", history, R"([{"id":"1","task":"k","timestamp":"t"}])", "ERR:missing field `result`"},
      {"history: three strings", history, R"([["1","k","r"]])",
       "ERR:invalid length 3, expected struct DispatchHistoryEntry with 4 elements"},
      {"history: five strings", history, R"([["1","k","r","t","x"]])",
       "ERR:invalid length 5, expected fewer elements in array"},
      {"history: a number in place of an entry", history, "[5]",
       "ERR:invalid type: integer `5`, expected struct DispatchHistoryEntry"},
      {"file: the extra key dropped", file, R"({"modified":"m","size":12,"filename":"a.md","owner":"x"})",
       R"({"filename":"a.md","size":12,"modified":"m"})"},
      {"file: the largest size", file, R"(["a.md",18446744073709551615,"m"])",
       R"({"filename":"a.md","size":18446744073709551615,"modified":"m"})"},
      {"file: a negative size", file, R"({"filename":"a","size":-1,"modified":"m"})",
       "ERR:invalid value: integer `-1`, expected u64"},
      {"file: a fractional size", file, R"({"filename":"a","size":1.5,"modified":"m"})",
       "ERR:invalid type: floating point `1.5`, expected u64"},
      {"file: a size given as text", file, R"({"filename":"a","size":"1","modified":"m"})",
       R"(ERR:invalid type: string "1", expected u64)"},
      {"files: one bad record fails the list", files,
       R"([{"filename":"a","size":1,"modified":"m"},{"filename":"b","size":-2,"modified":"m"}])",
       "ERR:invalid value: integer `-2`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

}  // namespace
}  // namespace korv::agents
