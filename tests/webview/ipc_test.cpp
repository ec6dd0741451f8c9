// Commands and events through a real WebKitGTK page in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "webview/ipc_reply.hpp"
#include "webview/ipc_script.hpp"
#include "webview/answer_room.hpp"
#include "webview/live_app.hpp"

namespace korv::test {
namespace {

using namespace std::string_literals;

const char* PAGE = "<!doctype html><html><head><meta charset=utf-8></head><body><p>page</p></body></html>";

class WebviewIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.add("index.html", PAGE);
    live = std::make_unique<LiveApp>(pages);
    live->on_invoke = [this](IpcCall&& call) { return handle(std::move(call)); };
    live->app().answers_large([](std::string_view command) { return command == "unfetched"; });
    live->start();
  }

  bool handle(IpcCall&& call) {
    seen_windows.push_back(call.window ? call.window->label() : "(none)");
    const auto& c = call.command;
    if (c == "echo") {
      call.answer(call.payload);
    } else if (c == "async_echo") {
      std::thread([call = std::move(call)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        call.answer(call.payload);
      }).detach();
    } else if (c == "fails") {
      call.answer(fail("Bad \"ünïcode\" text\nline two"));
    } else if (c == "fails_with") {
      // Fails with the error text the test chose, bytes as they are.
      call.answer(fail(chosen_errors.at(Json::parse(call.payload)["i"].get<std::size_t>())));
    } else if (c == "bad_json") {
      call.answer(std::string("{not json"));
    } else if (c == "dropped") {
      // handled, but nobody answers
    } else if (c == "throws") {
      throw std::runtime_error("boom");
    } else if (c == "twice") {
      call.answer(std::string("1"));
      call.answer(std::string("2"));
    } else if (c == "answer") {
      // Answers with the text whose bytes the page gave: any text, UTF-8 or not.
      const auto args = Json::parse(call.payload);
      std::string text;
      for (const auto& b : args["bytes"]) text += static_cast<char>(b.get<int>());
      call.answer(std::move(text));
    } else if (c == "say" || c == "say_as_json") {
      // Answers the string whose bytes the page gave (repeated `times` over)
      // as it is, or as its JSON text.
      const auto args = Json::parse(call.payload);
      std::string piece, text;
      for (const auto& b : args["bytes"]) piece += static_cast<char>(b.get<int>());
      for (int i = 0, n = args.value("times", 1); i < n; ++i) text += piece;
      if (c == "say") call.answer_string(std::move(text));
      else call.answer(json::write(text));
    } else if (c == "digest") {
      // Size and a position-weighted sum: catches lost, moved and changed bytes.
      std::uint64_t sum = 0;
      if (call.bytes)
        for (std::size_t i = 0; i < call.bytes->size(); ++i) sum += (i % 251 + 1) * (*call.bytes)[i];
      call.answer(Json{{"size", call.bytes ? call.bytes->size() : 0}, {"sum", sum}}.dump());
    } else if (c == "grow") {
      // A small call with a large answer: {"n": n} answers {"text": n times "ab\u00e9", "after": 1}.
      const auto n = Json::parse(call.payload)["n"].get<std::size_t>();
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += "ab\xC3\xA9";
      call.answer(Json{{"text", text}, {"after", 1}}.dump());
    } else if (c == "unfetched") {
      // An answer past the streamed bound, kept for the page to fetch.
      call.answer_string(std::string(webview::IPC_STREAMED + 4096, 'k'));
      ++unfetched_answered;
    } else if (c == "size") {
      call.answer(std::to_string(call.payload.size()));
    } else if (c == "bytes") {
      Json out = Json::array();
      if (call.bytes)
        for (auto b : *call.bytes) out.push_back(b);
      call.answer(Json{{"bytes", out}, {"is_bytes", call.bytes.has_value()}}.dump());
    } else {
      return false;
    }
    return true;
  }

  PageAssets pages;
  std::unique_ptr<LiveApp> live;
  std::vector<std::string> seen_windows;
  std::vector<std::string> chosen_errors;
  int unfetched_answered = 0;
};

// Resident memory of this process (the window's side of the page), in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(WebviewIpc, CallsResolveWithTheValueOrRejectWithTheErrorText) {
  struct Case {
    std::string command, args_js;
    Json expected;  // {"ok": v} or {"err": text, "type": "string"}
  };
  const std::vector<Case> cases = {
      {"echo", "{b: [1, 2.5, 'x'], a: {nested: null}}", {{"ok", {{"a", {{"nested", nullptr}}}, {"b", {1, 2.5, "x"}}}}}},
      {"echo", "undefined", {{"ok", Json::object()}}},
      {"echo", "'plain text'", {{"ok", "plain text"}}},
      {"async_echo", "{n: 42, s: 'é\\u2028'}", {{"ok", {{"n", 42}, {"s", "é\u2028"}}}}},
      {"fails", "{}", {{"err", "Bad \"ünïcode\" text\nline two"}, {"type", "string"}}},
      {"nope", "{}", {{"err", "Command nope not found"}, {"type", "string"}}},
      {"Echo", "{}", {{"err", "Command Echo not found"}, {"type", "string"}}},
      {"echo ", "{}", {{"err", "Command echo  not found"}, {"type", "string"}}},
      {"line\nbreak", "{}", {{"err", "Command line\nbreak not found"}, {"type", "string"}}},
      {"bad_json", "{}", {{"err", "Command bad_json answered with text that is not JSON"}, {"type", "string"}}},
      {"dropped", "{}", {{"err", "Command dropped was dropped without an answer"}, {"type", "string"}}},
      {"twice", "{}", {{"ok", 1}}},
      {"throws", "{}", {{"err", "Command throws failed: boom"}, {"type", "string"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args_js);
    EXPECT_EQ(live->invoke(c.command, c.args_js), c.expected);
  }
  for (const auto& w : seen_windows) EXPECT_EQ(w, "main");
}

// What the page gets for each kind of answer text, on the small road and on
// the POSTed one: the value it spells, with the keys of objects in the order
// of the text, strings exactly (whatever the escapes), or the error for text
// that is not JSON.
TEST_F(WebviewIpc, AnswersReachThePageAsTheValueTheirTextSpells) {
  const std::string not_json = "err Command answer answered with text that is not JSON";
  struct Case {
    std::string text;
    std::string check;  // a JavaScript condition on the value v
    std::string expected = "ok";
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"z":true,"y":null},"c":[3,2,1]})",
       "Object.keys(v).join() === 'b,a,c' && Object.keys(v.a).join() === 'z,y' && v.c.join() === '3,2,1'"},
      {R"([{"zeta":1,"alpha":2},["x"]])", "Object.keys(v[0]).join() === 'zeta,alpha' && v[1][0] === 'x'"},
      {R"("plain \"quoted\" text\nline\ttab \\ \/")", R"(v === 'plain "quoted" text\nline\ttab \\ /')"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\ud83d\\ude00 \\u00e9\"",
       "v === 'caf\\u00e9 \\u20ac \\u{1F600} \\u{1F600} \\u00e9'"},
      {R"("\ud800 alone")", "v.length === 7 && v.charCodeAt(0) === 0xd800"},
      {R"("a\u0000b")", "v === 'a\\u0000b'"},
      {R"( "padded" )", "v === 'padded'"},
      {"12.5", "v === 12.5"},
      {"null", "v === null"},
      {"true", "v === true"},
      {"false", "v === false"},
      {"[]", "Array.isArray(v) && v.length === 0"},
      {"{}", "typeof v === 'object' && Object.keys(v).length === 0"},
      {R"("x" trailing)", "false", not_json},
      {"\"\xFF\"", "false", not_json},
      {"[\"\xC3\"]", "false", not_json},
  };
  const std::string large_pad = "'x'.repeat(" + std::to_string(webview::IPC_LARGE + 1) + ")";
  for (const auto& pad : {std::string("''"), large_pad}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((pad == large_pad ? "posted: " : "small: ") + c.text);
      Json bytes = Json::array();
      for (unsigned char b : c.text) bytes.push_back(b);
      auto r = live->eval("try { const v = await window.__KORV__.invoke('answer', {bytes: " + bytes.dump() +
                          ", pad: " + pad + "}); return (" + c.check + ") ? 'ok' : 'got ' + JSON.stringify(v); }"
                          " catch (e) { return 'err ' + e; }");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(WebviewIpc, ArgumentsThatCannotBeWrittenAsJsonRejectWithoutACall) {
  auto r = live->invoke("echo", "(() => { const o = {}; o.self = o; return o; })()");
  EXPECT_EQ(r["type"], "string");
  EXPECT_TRUE(seen_windows.empty()) << "the call reached the native side";
}

TEST_F(WebviewIpc, ManyCallsInFlightAreEachAnsweredOnce) {
  auto r = live->eval(R"(
    const calls = [];
    for (let i = 0; i < 300; i++) calls.push(window.__KORV__.invoke(i % 2 ? "echo" : "async_echo", {i}));
    const got = await Promise.all(calls);
    return got.every((v, i) => v.i === i);)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
}

TEST_F(WebviewIpc, RawBytesArriveAsTheBytesPayload) {
  struct Case {
    std::string name, js;
    std::vector<int> expected;
  };
  std::vector<int> all(256);
  for (int i = 0; i < 256; ++i) all[i] = i;
  const std::vector<Case> cases = {
      {"every byte value", "Uint8Array.from({length: 256}, (_, i) => i)", all},
      {"a view into a larger buffer", "new Uint8Array([9, 9, 1, 2, 3, 9]).subarray(2, 5)", {1, 2, 3}},
      {"an ArrayBuffer", "new Uint8Array([0, 255, 0]).buffer", {0, 255, 0}},
      {"another typed array, by its bytes", "new Uint16Array([0x0201])", {1, 2}},
      {"nothing", "new Uint8Array(0)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live->invoke("bytes", c.js);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["is_bytes"], true);
    EXPECT_EQ(r["ok"]["bytes"].get<std::vector<int>>(), c.expected);
  }
  // Without Uint8Array.prototype.toBase64 the script encodes the bytes itself.
  auto fallback = live->eval(R"(
    delete Uint8Array.prototype.toBase64;
    const back = await window.__KORV__.invoke("bytes", Uint8Array.from({length: 256}, (_, i) => 255 - i));
    return back.bytes;)");
  ASSERT_TRUE(fallback) << fallback.error();
  std::vector<int> reversed(all.rbegin(), all.rend());
  EXPECT_EQ(fallback->get<std::vector<int>>(), reversed);
  // A JSON array of numbers is JSON, not a bytes payload.
  EXPECT_EQ(live->invoke("bytes", "[1, 2]")["ok"]["is_bytes"], false);
}

TEST_F(WebviewIpc, LargeBytesPayloadSurvivesTheTrip) {
  auto r = live->eval(R"(
    const data = new Uint8Array(1 << 20);
    for (let i = 0; i < data.length; i++) data[i] = (i * 7 + (i >> 12)) & 255;
    let sum = 0;
    for (let i = 0; i < data.length; i++) sum += (i % 251 + 1) * data[i];
    const back = await window.__KORV__.invoke("digest", data);
    return back.size === data.length && back.sum === sum;)",
                      60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
}

// Messages and answers larger than IPC_LARGE take another road (the message
// POSTed to the scheme, the answer handed to the page as an argument): values
// on either side of the limit, in both directions, come back exactly, and
// errors read as they do on the small road.
TEST_F(WebviewIpc, LargeMessagesAndAnswersArriveExactlyOnEitherSideOfTheLimit) {
  const std::string large = std::to_string(webview::IPC_LARGE);
  // `make(n)` builds a value in the page; the check compares what came back.
  const std::string helpers = "const LARGE = " + large + R"(;
    // A string whose JSON text is n characters long.
    const ascii = (n) => "x".repeat(n - 2);
    // Every kind of character: two-, three- and four-byte ones, quotes,
    // escapes, NUL, controls, separators and lone surrogates of both kinds.
    const mixed = (n) => {
      const piece = "a\u00e9\u20ac\u{1F600}\"\\\n\t\u0000\u0001\u2028\ud800z\udc00 ";
      let s = "";
      while (s.length < n) s += piece;
      return s.slice(0, n);
    };
    const utf8 = (s) => new TextEncoder().encode(s).length;)";
  struct Case {
    std::string name, body;  // body: an async function body returning true or a description
  };
  const std::vector<Case> cases = {
      {"at the limit and just beyond it, both ways",
       "for (const n of [LARGE - 1, LARGE, LARGE + 1, LARGE + 2]) {"
       "  const v = ascii(n); const back = await window.__KORV__.invoke('echo', v);"
       "  if (back !== v) return 'changed at ' + n; }"
       " return true;"},
      {"a small message with a large answer (two-byte characters)",
       "const v = '\u00e9'.repeat(LARGE / 2 + 8); if (JSON.stringify(v).length > LARGE) return 'not small';"
       " return (await window.__KORV__.invoke('echo', v)) === v || 'changed';"},
      {"a large message with a small answer",
       "const v = mixed(LARGE * 2); const n = await window.__KORV__.invoke('size', v);"
       " return n === utf8(JSON.stringify(v)) || 'size ' + n;"},
      {"a MiB of every kind of character",
       "const v = mixed(1 << 20); const back = await window.__KORV__.invoke('echo', v);"
       " return back === v || 'changed';"},
      {"an object keeps its keys' order and values",
       "const v = {zeta: mixed(LARGE), alpha: [1, null, true], mid: {y: 'y', x: 'x'}};"
       " const back = await window.__KORV__.invoke('async_echo', v);"
       " return (Object.keys(back).join() === 'zeta,alpha,mid' && Object.keys(back.mid).join() === 'y,x' &&"
       " back.zeta === v.zeta && JSON.stringify(back.alpha) === '[1,null,true]') || JSON.stringify(Object.keys(back));"},
      {"errors read as on the small road",
       "const big = mixed(LARGE * 2); const got = [];"
       " for (const c of ['fails', 'nope', 'bad_json', 'dropped', 'throws']) {"
       "   try { await window.__KORV__.invoke(c, big); got.push('resolved'); } catch (e) { got.push(typeof e + ': ' + e); } }"
       " return got;"},
      {"a large answer that is not JSON is refused",
       "const got = [];"
       " for (const text of ['\"' + 'a'.repeat(LARGE) + '\"x', '[1]\\u0000' + ' '.repeat(LARGE), '\"' + 'a'.repeat(LARGE) + '\\u00ff\"',"
       "                     '\"' + 'a'.repeat(LARGE) + '\\\\\\u00e9\"']) {"
       "   const bytes = Array.from(text.endsWith('\\u00e9\"') ? new TextEncoder().encode(text) : Array.from(text, (ch) => ch.charCodeAt(0)));"
       "   try { await window.__KORV__.invoke('answer', {bytes}); got.push('resolved'); } catch (e) { got.push(e); } }"
       " return got;"},
      {"answers beyond the streamed bound, to a small call and to a POSTed one, string and object",
       "const grown = await window.__KORV__.invoke('grow', {n: 3 << 20});"
       " if (grown.text.length !== 9 << 20 || grown.text.slice(-3) !== 'ab\u00e9' || grown.after !== 1) return 'grown changed';"
       " const v = mixed(5 << 20); if ((await window.__KORV__.invoke('echo', v)) !== v) return 'echo changed';"
       " const o = {zeta: v, alpha: 2}; const back = await window.__KORV__.invoke('async_echo', o);"
       " return (Object.keys(back).join() === 'zeta,alpha' && back.zeta === v) || 'object changed';"},
      {"many large calls at once",
       "const calls = []; for (let i = 0; i < 20; i++) calls.push(window.__KORV__.invoke(i % 2 ? 'echo' : 'async_echo', {i, s: mixed(LARGE + i)}));"
       " const got = await Promise.all(calls);"
       " return got.every((v, i) => v.i === i && v.s === mixed(LARGE + i)) || 'mixed up';"},
  };
  const std::string not_json = "Command answer answered with text that is not JSON";
  const std::map<std::string, Json> expected = {
      {"errors read as on the small road",
       {"string: Bad \"ünïcode\" text\nline two", "string: Command nope not found",
        "string: Command bad_json answered with text that is not JSON",
        "string: Command dropped was dropped without an answer", "string: Command throws failed: boom"}},
      {"a large answer that is not JSON is refused", {not_json, not_json, not_json, not_json}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live->eval(helpers + "\n" + c.body, 60s);
    ASSERT_TRUE(r) << r.error();
    const auto want = expected.contains(c.name) ? expected.at(c.name) : Json(true);
    EXPECT_EQ(*r, want);
  }
  for (const auto& w : seen_windows) EXPECT_EQ(w, "main");
}

// A string answered as it is reads as the same value as its JSON text, for
// any bytes and any size, on the small road and on the POSTed one.
TEST_F(WebviewIpc, AStringAnsweredAsItIsReadsAsItsJsonText) {
  const std::string large = std::to_string(webview::IPC_LARGE);
  struct Case {
    std::string name, piece;
    int times;
  };
  const std::vector<Case> cases = {
      {"a short text", "caf\xC3\xA9 \"quoted\" \\ line\n", 1},
      {"a NUL and controls", std::string("a\0b\x01\x1F\x7F", 6), 1},
      {"bytes that are not UTF-8", "ok \xFF \xC3 \xE2\x82 end", 1},
      {"large prose", "## Caf\xC3\xA9 \"Ma\xC3\xAFs\" 8\xE2\x80\x93" "18 \xF0\x9F\x98\x80\n", 4000},
      {"large text beyond ASCII only", "\xE4\xB8\xAD\xE6\x96\x87", 20000},
      {"large text all ASCII", "plain \"ascii\" line\n", 5000},
      {"large prose with a byte that is not UTF-8", "prose line \xFF\n", 10000},
      {"beyond the streamed bound", "## Caf\xC3\xA9 8\xE2\x80\x93" "18\n", 400000},
  };
  const std::string large_pad = "'x'.repeat(" + large + " + 1)";
  for (const auto& pad : {std::string("''"), large_pad}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((pad == large_pad ? "posted: " : "small: ") + c.name);
      Json bytes = Json::array();
      for (unsigned char b : c.piece) bytes.push_back(b);
      const std::string args =
          "{bytes: " + bytes.dump() + ", times: " + std::to_string(c.times) + ", pad: " + pad + "}";
      auto r = live->eval("const said = await window.__KORV__.invoke('say', " + args + ");"
                          " const json = await window.__KORV__.invoke('say_as_json', " + args + ");"
                          " return typeof said === 'string' && said === json ||"
                          " 'got ' + JSON.stringify(said).slice(0, 200);",
                          60s);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, true);
    }
  }
}

// An error text is any bytes a command produced: every one rejects the
// page's promise with the text itself, whole (a NUL included), with U+FFFD
// for each undecodable byte, on the small road and on the POSTed one.
TEST_F(WebviewIpc, ErrorTextsRejectWholeWhateverTheirBytesOnBothRoads) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name, text, expected;
  };
  std::vector<Case> cases = {
      {"a NUL", "before\0after"s, "before\0after"s},
      {"only a NUL", std::string(1, '\0'), std::string(1, '\0')},
      {"a lone continuation byte", "caf\x80 ok", "caf" + fffd + " ok"},
      {"a byte that never starts a character", "\xFF" "at the start", fffd + "at the start"},
      {"a sequence cut at the end", "cut \xE2\x82", "cut " + fffd + fffd},
      {"a 4-byte character", "smile \xF0\x9F\x98\x80 done", "smile \xF0\x9F\x98\x80 done"},
      {"quotes, backslashes and line breaks", "say \"hi\" \\ \\n\nnext\tline", "say \"hi\" \\ \\n\nnext\tline"},
      {"nothing at all", "", ""},
  };
  // 1 MiB of every kind above.
  const auto head = "line \"q\" \\ \xC3\xA9 \0 \xF0\x9F\x98\x80 "s;
  const std::string piece = head + "\x80 end\n";
  const std::string piece_expected = head + fffd + " end\n";
  Case large{"1 MiB", "", ""};
  while (large.text.size() < (std::size_t{1} << 20)) {
    large.text += piece;
    large.expected += piece_expected;
  }
  cases.push_back(std::move(large));
  for (const auto& c : cases) chosen_errors.push_back(c.text);

  const std::string large_args = "'x'.repeat(" + std::to_string(webview::IPC_LARGE + 1) + ")";
  for (const auto& [road, pad] : {std::pair{"small", std::string("''")}, std::pair{"posted", large_args}}) {
    auto r = live->eval("const got = []; const pad = " + pad + ";"
                        " for (let i = 0; i < " + std::to_string(cases.size()) + "; i++) {"
                        "   try { await window.__KORV__.invoke('fails_with', {i, pad}); got.push('resolved'); }"
                        "   catch (e) { got.push(typeof e === 'string' ? [e] : 'not a string: ' + String(e)); } }"
                        " return got;",
                        60s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(road) + " road: " + cases[i].name);
      const auto& got = (*r)[i];
      if (!got.is_array()) {
        ADD_FAILURE() << "not rejected with a string: " << got.dump().substr(0, 200);
        continue;
      }
      const auto text = got[0].get<std::string>();
      EXPECT_EQ(text.size(), cases[i].expected.size());
      EXPECT_TRUE(text == cases[i].expected) << Json(text.substr(0, 200)).dump();
    }
  }
}

// A command's name reaches the native side whole on either road: a NUL stays
// in it and a lone surrogate becomes U+FFFD, so the same call gets the same
// answer whatever its size.
TEST_F(WebviewIpc, CommandNamesArriveWholeOnBothRoads) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name_js, expected;
  };
  const std::vector<Case> cases = {
      {R"('a\u0000b')", "Command a\0b not found"s},
      {R"('\ud800z')", "Command " + fffd + "z not found"},
      {R"('ok\udc00')", "Command ok" + fffd + " not found"},
      {R"('two\nlines\u0000')", "Command two\nlines\0 not found"s},
  };
  for (const auto& c : cases) {
    for (const auto& pad : {std::string("''"), "'x'.repeat(" + std::to_string(webview::IPC_LARGE + 1) + ")"}) {
      SCOPED_TRACE(c.name_js + (pad.size() > 2 ? " posted" : " small"));
      auto r = live->eval("try { await window.__KORV__.invoke(" + c.name_js + ", {pad: " + pad +
                          "}); return 'resolved'; } catch (e) { return [typeof e, e]; }");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json::array({"string", c.expected}));
    }
  }
}

TEST_F(WebviewIpc, EventsReachListenersInOrderAndUnlistenStopsThem) {
  ASSERT_TRUE(live->eval(R"(
    window.got = {tick: [], once: [], other: [], proto: []};
    window.stopTick = window.__KORV__.listen("tick", (e) => window.got.tick.push(e.payload.n));
    const stopOnce = window.__KORV__.listen("tick", (e) => { window.got.once.push(e.payload.n); stopOnce(); });
    window.__KORV__.listen("tick", () => { throw new Error("a failing listener stops no one"); });
    window.__KORV__.listen("other", (e) => window.got.other.push(e));
    window.__KORV__.listen("proto", (e) => window.got.proto.push(Object.keys(e.payload)));
    return null;)"));

  std::thread emitter([&] {
    for (int i = 0; i < 300; ++i) live->app().emit("tick", Json{{"n", i}}.dump());
  });
  live->app().emit("not valid!", "1");      // dropped: name
  live->app().emit("other", "{\"broken\":");  // dropped: payload
  live->app().emit("proto", R"({"__proto__":{"x":1},"y":2})");
  emitter.join();
  live->app().emit("other", R"({"last":true})");

  std::optional<Json> got;
  live->pump_until([&] {
    auto r = live->eval("return window.got;");
    if (r && (*r)["other"].size() == 1 && (*r)["tick"].size() == 300) got = *r;
    return got.has_value();
  });
  ASSERT_TRUE(got) << "events did not arrive";
  for (int i = 0; i < 300; ++i) ASSERT_EQ((*got)["tick"][i], i) << "out of order at " << i;
  EXPECT_EQ((*got)["once"], Json::array({0}));
  EXPECT_EQ((*got)["other"], Json::array({{{"event", "other"}, {"payload", {{"last", true}}}}}));
  EXPECT_EQ((*got)["proto"], Json::array({Json::array({"__proto__", "y"})}));

  ASSERT_TRUE(live->eval("window.stopTick(); window.stopTick(); return null;"));
  live->app().emit("tick", R"({"n":1000})");
  live->app().emit("other", R"({"after":true})");
  live->pump_until([&] {
    auto r = live->eval("return window.got.other.length;");
    return r && *r == 2;
  });
  auto after = live->eval("return window.got;");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["other"].size(), 2u);
  EXPECT_EQ((*after)["tick"].size(), 300u) << "a listener that stopped still got an event";
}

// A batch far above one script's bound arrives whole and in order, and each
// event's receipt runs only once the page has it.
TEST_F(WebviewIpc, ALargeBatchArrivesWholeAndReceiptsFollowThePage) {
  ASSERT_TRUE(live->eval(R"(
    window.big = {count: 0, bytes: 0, inOrder: true};
    window.__KORV__.listen("big", (e) => {
      if (e.payload.n !== window.big.count) window.big.inOrder = false;
      window.big.count++;
      window.big.bytes += e.payload.text.length;
    });
    return null;)"));
  constexpr int kEvents = 1500;
  const std::string text = std::string(2000, 'x') + "'\\\n\"" + "\xE2\x80\xA8";
  std::atomic<int> receipts{0};
  // Emitted from another thread at once, so they wait as one batch.
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i)
      live->app().emit_tracked("big", Json{{"n", i}, {"text", text}}.dump(), [&receipts] { ++receipts; });
  });
  emitter.join();
  live->pump_until([&] { return receipts == kEvents; }, 60s);
  ASSERT_EQ(receipts.load(), kEvents);
  auto got = live->eval("return window.big;");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["count"], kEvents);
  EXPECT_EQ((*got)["inOrder"], true);
  EXPECT_EQ((*got)["bytes"], kEvents * (2000 + 5));

  // A dropped event's receipt runs too.
  bool dropped = false;
  live->app().emit_tracked("not valid!", "1", [&] { dropped = true; });
  EXPECT_TRUE(dropped);
}

TEST_F(WebviewIpc, EventPayloadsArriveExactlyWhateverTheirText) {
  const std::vector<std::string> payloads = {
      R"("it's")",
      R"("back\\slash \"quoted\" \\' \\\\n")",
      "{\n  \"pretty\": [1,\r\n 2],\t\"x\": null\n}",
      "\"line\xE2\x80\xA8sep\xE2\x80\xA9para\"",
      R"("\u2028 \u0000 \ud83d\ude00 caf\u00e9")",
      "\"\xF0\x9F\x98\x80 caf\xC3\xA9 '\\n'\"",
      R"({"a":"'","b":{"c":"\\'"}})",
      R"([[],{},"",0,-1.5e3,true,false,null])",
  };
  ASSERT_TRUE(live->eval(R"(
    window.texts = [];
    window.__KORV__.listen("text", (e) => window.texts.push(e.payload));
    return null;)"));
  for (const auto& p : payloads) live->app().emit("text", p);

  std::optional<Json> got;
  live->pump_until([&] {
    auto r = live->eval("return window.texts;");
    if (r && r->size() == payloads.size()) got = *r;
    return got.has_value();
  });
  ASSERT_TRUE(got) << "events did not arrive";
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ((*got)[i], Json::parse(payloads[i])) << payloads[i];
}

// Large answers wait for the page's room: while the page does not fetch
// (here: busy), the window builds only what the budget holds and the calls
// after it wait, not yet run; once the page fetches, every call gets its own
// answer whole, none let go, and the window's memory stayed within the
// budget the whole time.
TEST_F(WebviewIpc, LargeAnswersWaitForRoomAndEveryCallGetsItsOwn) {
  constexpr int kCalls = 200;
  const std::size_t answer = webview::IPC_STREAMED + 4096;
  const std::size_t before = resident_bytes();
  std::size_t most = before;
  std::optional<Result<std::string>> settled;
  testing::internal::CaptureStderr();
  live->app().evaluate("main",
                       "const calls = []; for (let i = 0; i < " + std::to_string(kCalls) +
                           "; i++) calls.push(window.__KORV__.invoke('unfetched', {i})"
                           ".then((v) => v.length, (e) => String(e)));"
                           " const end = Date.now() + 8000; while (Date.now() < end) {}"
                           " return await Promise.all(calls);",
                       [&](Result<std::string> r) { settled = std::move(r); });
  live->pump_until([&] {
    most = std::max(most, resident_bytes());
    return settled.has_value();
  }, 120s);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled && *settled) << (settled ? settled->error() : "no result");
  EXPECT_EQ(unfetched_answered, kCalls);
  // Built beyond the room, the window would hold all 200 (over 800 MiB) and
  // WebKit's copies of those on their way (past 1.4 GiB in all). Within it,
  // the budget and WebKit's copies of what it let through, which outlive
  // their release to WebKit (measured: up to twice the budget), are the bound.
  EXPECT_LT(most - std::min(before, most), 3 * webview::ANSWER_ROOM_BUDGET + (std::size_t{128} << 20)) << most;
  const Json results = Json::parse(**settled);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], answer) << i;
  EXPECT_EQ(log.find("Let go of the"), std::string::npos) << log.substr(0, 2000);
}

// Messages made by hand with the page's key (only a script of ours holds
// it): a fetch of a kept answer sent by message is refused once, with the
// refusal's text; a call under a page id the window never committed is
// refused and the window's page goes on, its calls answered in its order.
TEST_F(WebviewIpc, HandMadeMessagesAreRefusedOnceAndLeaveThePageItsCalls) {
  ASSERT_EQ(live->invoke("echo", "{first: 1}"), Json({{"ok", {{"first", 1}}}}));
  const std::string key = live->app().ipc_key_for_testing();
  testing::internal::CaptureStderr();
  auto r = live->eval("const ch = window.webkit.messageHandlers.korv, KEY = " + Json(key).dump() + ";"
                      "const seen = (p) => p.then(v => ({v}), e => ({e: e instanceof Error ? e.message : String(e)}));"
                      "const fetched = await seen(ch.postMessage(KEY + 'Asomename\\n'));"
                      "const foreign = await seen(ch.postMessage(KEY + 'Jffff.0 echo\\n{\"x\":1}'));"
                      "const kept = await seen(ch.postMessage(KEY + 'Kffff.1 \\n'));"
                      "const own = await Promise.all([window.__KORV__.invoke('echo', {y: 2}),"
                      "                               window.__KORV__.invoke('echo', {z: 3})]);"
                      "return {fetched, foreign, kept, own};");
  // The page's answers come first: a second answer to a reply shows on
  // standard error only once the loop has turned.
  live->pump_until([] { return false; }, 500ms);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["fetched"], Json({{"e", "IPC refused: malformed message"}})) << r->dump();
  const std::string foreign = (*r)["foreign"].value("v", "");
  EXPECT_EQ(foreign, "e\"Command echo was not run: the page that sent it is not the window's page\"") << r->dump();
  EXPECT_EQ((*r)["own"], Json::parse(R"([{"y": 2}, {"z": 3}])")) << r->dump();
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace korv::test
