#include <gtest/gtest.h>

#include "webview/event_script.hpp"
#include "webview/ipc_message.hpp"

namespace korv::webview {
namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef";

TEST(IpcMessage, ReadsTheOneStringForm) {
  struct Case {
    std::string message;
    std::optional<std::string> command, payload;  // nothing: refused with `error`
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {KEY + "jget_config\n{}", "get_config", "{}", std::nullopt, ""},
      {KEY + "jx\n{\"a\":\"line\\nbreak\"}", "x", "{\"a\":\"line\\nbreak\"}", std::nullopt, ""},
      {KEY + "j\n{}", "", "{}", std::nullopt, ""},
      {KEY + "bblob\nAAEC/w==", "blob", "", std::vector<std::uint8_t>{0, 1, 2, 255}, ""},
      {KEY + "bblob\n", "blob", "", std::vector<std::uint8_t>{}, ""},
      {KEY + "bblob\nnot base64!", std::nullopt, std::nullopt, std::nullopt, std::string(IPC_MALFORMED)},
      {KEY + "qx\n{}", std::nullopt, std::nullopt, std::nullopt, std::string(IPC_MALFORMED)},
      {KEY + "jno line break", std::nullopt, std::nullopt, std::nullopt, std::string(IPC_MALFORMED)},
      {"f" + KEY.substr(1) + "jx\n{}", std::nullopt, std::nullopt, std::nullopt, std::string(IPC_REFUSED_ORIGIN)},
      {KEY.substr(0, 31), std::nullopt, std::nullopt, std::nullopt, std::string(IPC_REFUSED_ORIGIN)},
      {"jx\n{}", std::nullopt, std::nullopt, std::nullopt, std::string(IPC_REFUSED_ORIGIN)},
      // A wrong key is refused before the format is looked at.
      {std::string(32, 'z') + "jno line break", std::nullopt, std::nullopt, std::nullopt,
       std::string(IPC_REFUSED_ORIGIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = read_ipc_message(c.message, KEY);
    if (!c.command) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->command, *c.command);
    EXPECT_EQ(m->payload, *c.payload);
    EXPECT_EQ(m->bytes, c.bytes);
  }
}

TEST(IpcMessage, OnlyOurOriginMayCall) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"korv://localhost/index.html", true},
      {"korv://localhost/", true},
      {"korv://localhost", false},
      {"korv://localhost.evil/index.html", false},
      {"korv://localhostx/", false},
      {"korv://other/index.html", false},
      {"http://localhost/index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"KORV://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(ipc_origin_allowed(uri), allowed) << uri;
}

TEST(EventScript, NamesAndPayloadsAreCheckedBeforeTheyReachAScript) {
  for (std::string name : {"agent-stream-token", "a/b:c_d", "X9"}) EXPECT_TRUE(valid_event_name(name)) << name;
  for (std::string name : {"", "with space", "quote\"", "new\nline", "</script>", "é"})
    EXPECT_FALSE(valid_event_name(name)) << name;
  for (std::string payload : {"null", "1", "\"text\"", "{\"a\":[1,{}]}", " [true] "})
    EXPECT_TRUE(valid_event_payload(payload)) << payload;
  for (std::string payload : {"", "{", "1 2", "{} ]); alert(1); ([", "\"\xff\"", "undefined", "NaN"})
    EXPECT_FALSE(valid_event_payload(payload)) << payload;
}

}  // namespace
}  // namespace korv::webview
