#include <gtest/gtest.h>

#include <memory>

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

// The page's words about its order, and its asking for a kept answer:
// none of them is a call.
TEST(IpcMessage, ReadsThePagesWordsThatAreNoCall) {
  struct Case {
    std::string message;
    bool kept, gave_up, asks_answer;
    std::string command;  // the kept answer's name
    std::optional<CallPlace> place;
  };
  const std::vector<Case> cases = {
      {KEY + "K0a1b.7 \n", true, false, false, "", CallPlace{"0a1b", 7}},
      {KEY + "S0a1b.8 \n", false, true, false, "", CallPlace{"0a1b", 8}},
      {KEY + "Aname0123\n", false, false, true, "name0123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = read_ipc_message(c.message, KEY);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->kept, c.kept);
    EXPECT_EQ(m->gave_up, c.gave_up);
    EXPECT_EQ(m->asks_answer, c.asks_answer);
    EXPECT_EQ(m->command, c.command);
    ASSERT_EQ(m->place.has_value(), c.place.has_value());
    if (c.place) {
      EXPECT_EQ(m->place->page, c.place->page);
      EXPECT_EQ(m->place->seq, c.place->seq);
    }
  }
  // A kept place without its place, or under another key, is refused.
  EXPECT_EQ(read_ipc_message(KEY + "K\n", KEY).error(), IPC_MALFORMED);
  EXPECT_EQ(read_ipc_message(std::string(32, 'z') + "Aname\n", KEY).error(), IPC_REFUSED_ORIGIN);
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

// A large batch goes as several scripts, none above the bound unless one
// event alone is; the page's side of the split is in the live event tests.
TEST(EventScript, ALargeBatchIsSplitIntoScriptsOfAtMostTheBound) {
  constexpr std::size_t kMax = 64 * 1024;
  struct Case {
    const char* label;
    std::vector<std::size_t> sizes;  // payload lengths, in order
    std::size_t scripts;
  } cases[] = {
      {"small", {10, 10, 10}, 1},
      {"many", std::vector<std::size_t>(300, 1000), 5},
      {"one too large alone", {1000, 100000, 1000}, 3},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<PendingEvent> batch;
    for (std::size_t n : c.sizes) batch.push_back({"e", "\"" + std::string(n - 2 * (n >= 2), 'x') + "\""});
    const auto scripts = delivery_scripts(batch, kMax);
    EXPECT_EQ(scripts.size(), c.scripts) << c.label;
    std::size_t events = 0;
    for (const auto& s : scripts) {
      EXPECT_TRUE(s.size() <= kMax || s.find("[\"e\",", s.find("[\"e\",") + 1) == std::string::npos)
          << c.label << ": " << s.size() << " bytes with more than one event";
      EXPECT_TRUE(s.starts_with("window.__KORV_DELIVER__&&window.__KORV_DELIVER__('[")) << c.label;
      EXPECT_TRUE(s.ends_with("]');")) << c.label;
      for (std::size_t at = s.find("[\"e\","); at != std::string::npos; at = s.find("[\"e\",", at + 1)) ++events;
    }
    EXPECT_EQ(events, c.sizes.size()) << c.label;
  }
  // The receipts of a batch run when the last holder lets go, in order.
  std::vector<int> ran;
  std::vector<PendingEvent> batch;
  for (int i = 0; i < 3; ++i) batch.push_back({"e", "1", [&ran, i] { ran.push_back(i); }});
  batch.push_back({"e", "1", nullptr});
  auto receipts = std::make_shared<BatchReceipts>(batch);
  auto second_holder = receipts;
  receipts.reset();
  EXPECT_TRUE(ran.empty());
  second_holder.reset();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace korv::webview
