// The page's order and the answer's road through the real program: a call
// sent by a POST keeps its place however long the POST takes (the program is
// told to hold its POSTs, KORV_E2E_HOLD_POSTS), a place the page gives up
// frees the calls after it at once, a reload's new page keeps its own order,
// an answer the page fetches comes before the answers of the calls after it,
// and the window's main loop stays on time while the largest answer travels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/e2e_test.hpp"
#include "support/file_reads.hpp"
#include "support/idle_loop_watch.hpp"
#include "support/many_names.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageOrderE2e : public E2eTest {
 protected:
  TempDir home{"korv-page-order"};
  fs::path work() const { return home / "work"; }
  std::string at(const std::string& name) const { return Json((work() / name).string()).dump(); }
  // Large enough to go by a POST.
  static std::string large_js(char c) { return "'" + std::string(1, c) + "'.repeat(200000)"; }
  E2eOptions held(const std::string& hold) const {
    return {.home = home.path(), .env = {{"KORV_E2E_HOLD_POSTS", hold}}};
  }
};

using test::many_names;

// Each call's answer with the page's milliseconds from the first call's
// sending to that answer.
const std::string kSettle =
    "const t0 = performance.now(), k = window.__KORV__;"
    "const settle = (p) => p.then(v => ({value: v, ms: performance.now() - t0}),"
    "                             e => ({error: String(e), ms: performance.now() - t0}));";

// A delete sent right after a large save, whose POST the program holds until
// the test has seen both sent: the delete waits for the save and runs after
// it, so the file is gone at the end (run first, it would find nothing and
// the save would make the file).
TEST_F(PageOrderE2e, ADeleteSentRightAfterASaveWhosePostIsHeldRunsAfterIt) {
  fs::create_directories(work());
  E2eApp app(held("120000"));
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.eval(kSettle +
                       "const save = settle(k.invoke('fs_write_text_file', {path: " + at("big.txt") +
                       ", content: " + large_js('s') + "}));"
                       "const del = settle(k.invoke('fs_delete_item', {path: " + at("big.txt") + "}));"
                       "window.__both = Promise.all([save, del]); return null;"));
  ASSERT_TRUE(wait_until([&] { return app.held_posts().value_or(0) == 1; })) << "the save's POST never came";
  auto released = app.release_posts();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(*released, 1u) << "the save's POST was not held";
  auto r = app.eval("const [save, del] = await window.__both; return {save, del};", 120s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["save"].contains("value")) << r->dump();
  EXPECT_TRUE((*r)["del"].contains("value")) << r->dump();
  EXPECT_FALSE(fs::exists(work() / "big.txt")) << "the delete ran before the save sent before it";
}

// A POST that fails on the page gives its place up: the call sent after it
// runs as soon as the page says so, not before the POST's end and not a gap
// wait later.
TEST_F(PageOrderE2e, APlaceGivenUpLetsTheCallsAfterItRunAtOnce) {
  fs::create_directories(work());
  test::write_file(work() / "a.txt", "old");
  // The POST is held until the test lets it go, then fails: the read sent
  // behind it waits for its place and must run as soon as that is given up.
  E2eApp app(held("120000,fail"));
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.eval(kSettle +
                       "let alone = Infinity;"
                       "for (let i = 0; i < 5; ++i) { const a = performance.now();"
                       "  await k.invoke('fs_read_text_file', {path: " + at("a.txt") + "});"
                       "  alone = Math.min(alone, performance.now() - a); }"
                       "const s0 = performance.now();"
                       "const save = settle(k.invoke('fs_write_text_file', {path: " + at("a.txt") +
                       ", content: " + large_js('n') + "}));"
                       "const read = settle(k.invoke('fs_read_text_file', {path: " + at("a.txt") + "}));"
                       "window.__given_up = (async () => { const s = await save, rd = await read;"
                       "  return {save: s, read: {ok: rd.value === 'old', ms: rd.ms}, alone, sent: s0 - t0}; })();"
                       "return null;",
                       60s));
  ASSERT_TRUE(wait_until([&] { return app.held_posts().value_or(0) == 1; })) << "the save's POST never came";
  auto released = app.release_posts();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(*released, 1u);
  auto r = app.eval("return await window.__given_up;", 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["save"].contains("error")) << r->dump();
  EXPECT_TRUE((*r)["read"]["ok"].get<bool>()) << r->dump();
  const double save_ms = (*r)["save"]["ms"].get<double>(), read_ms = (*r)["read"]["ms"].get<double>();
  EXPECT_GE(read_ms, save_ms - 50) << "the read ran before the POST before it had failed: " << r->dump();
  EXPECT_LT(read_ms - save_ms, 100 + 10 * (*r)["alone"].get<double>()) << r->dump();
}

// After a reload the new page numbers its calls from the start again: a
// small read sent behind its first call, a large save, reads the save; and
// the old page's POST, when it lands after the new page's calls, costs the
// new page nothing and is not run: run then, it would undo what the new
// page did.
TEST_F(PageOrderE2e, AfterAReloadTheNewPagesFirstCallsKeepTheirOrder) {
  fs::create_directories(work());
  test::write_file(work() / "old.txt", "old");
  test::write_file(work() / "new.txt", "old");
  E2eApp app(held("120000"));
  ASSERT_TRUE(app.started()) << app.started().error();
  const int loads = app.loads();
  ASSERT_TRUE(app.eval("window.__KORV__.invoke('fs_write_text_file', {path: " + at("old.txt") +
                       ", content: " + large_js('o') + "}).catch(() => {});"
                       "return null;"));
  ASSERT_TRUE(wait_until([&] { return app.held_posts().value_or(0) == 1; })) << "the old page's POST never came";
  ASSERT_TRUE(app.eval("setTimeout(() => location.reload(), 0); return null;"));
  ASSERT_TRUE(app.wait_loads(loads));
  ASSERT_TRUE(app.eval(kSettle +
                       "const save = settle(k.invoke('fs_write_text_file', {path: " + at("new.txt") +
                       ", content: " + large_js('w') + "}));"
                       "const read = settle(k.invoke('fs_read_text_file', {path: " + at("new.txt") + "}));"
                       "window.__first = (async () => { const s = await save, rd = await read;"
                       "  return {save: s, read: {ok: rd.value === " + large_js('w') + ", ms: rd.ms}}; })();"
                       "return null;"));
  // The new page's save lands first, the old page's POST after its calls.
  ASSERT_TRUE(wait_until([&] { return app.held_posts().value_or(0) == 2; })) << "the new page's POST never came";
  auto released = app.release_posts(/*newest_only=*/true);
  ASSERT_TRUE(released) << released.error();
  auto r = app.eval("return await window.__first;", 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["save"].contains("value")) << r->dump();
  EXPECT_TRUE((*r)["read"]["ok"].get<bool>()) << "the read ran before the save sent before it: " << r->dump();
  released = app.release_posts();
  ASSERT_TRUE(released) << released.error();
  ASSERT_EQ(*released, 1u) << "the old page's POST was not held until the new page's calls had run";
  // Small calls after the old page's POST answer at once.
  auto after = app.eval(kSettle +
                        "let alone = Infinity;"
                        "for (let i = 0; i < 5; ++i) { const a = performance.now(); await k.invoke('get_home_dir');"
                        "  alone = Math.min(alone, performance.now() - a); }"
                        "let most = 0;"
                        "for (let i = 0; i < 5; ++i) { const a = performance.now();"
                        "  await k.invoke('fs_read_text_file', {path: " + at("old.txt") + "});"
                        "  most = Math.max(most, performance.now() - a); }"
                        "return {most, alone, old: (await k.invoke('fs_read_text_file', {path: " + at("old.txt") +
                        "})) === " + large_js('o') + "};",
                    60s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_LT((*after)["most"].get<double>(), 1000 + 10 * (*after)["alone"].get<double>()) << after->dump();
  EXPECT_FALSE((*after)["old"].get<bool>()) << "the old page's save ran after the new page's calls";
}

// A replaced page's settings save, large enough to go by a POST, comes only
// after the new page has saved the same setting (the program holds the old
// POST until then). What the old page left runs before the new page's save,
// or not at all: the new page's value stays, however late the old POST lands.
TEST_F(PageOrderE2e, AReplacedPagesSaveNeverOverwritesTheNewPages) {
  fs::create_directories(work());
  E2eApp app(held("120000"));
  ASSERT_TRUE(app.started()) << app.started().error();
  const int loads = app.loads();
  ASSERT_TRUE(app.eval("window.__KORV__.invoke('save_config', {config: {aiName: 'the old page', aiPersonality: " +
                       large_js('p') + "}}).catch(() => {}); return null;"));
  ASSERT_TRUE(wait_until([&] { return app.held_posts().value_or(0) == 1; })) << "the old page's POST never came";
  ASSERT_TRUE(app.eval("setTimeout(() => location.reload(), 0); return null;"));
  ASSERT_TRUE(app.wait_loads(loads));
  auto saved = app.invoke("save_config", {{"config", {{"aiName", "the new page"}}}});
  ASSERT_TRUE(saved) << saved.error();
  // The old page's POST lands now, after the new page's save.
  auto released = app.release_posts();
  ASSERT_TRUE(released) << released.error();
  ASSERT_EQ(*released, 1u) << "the old page's POST was not held until the new page had saved";
  auto config = app.invoke("get_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_NE(config->dump().find("the new page"), std::string::npos) << config->dump();
  EXPECT_EQ(config->dump().find("the old page"), std::string::npos) << config->dump();
}

// A read whose answer the page fetches (over 4 MiB), then a save and a read
// of the same file, sent without waiting: the answers reach the page in the
// order sent, and the read after the save shows what it saved.
TEST_F(PageOrderE2e, AnAnswerThePageFetchesComesBeforeTheAnswersOfTheCallsAfterIt) {
  fs::create_directories(work());
  test::write_file(work() / "big.png", std::string(std::size_t{16} << 20, 'x'));
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const std::string path = at("big.png");
  auto r = app.eval("const k = window.__KORV__, seen = [];"
                    "const note = (name, p) => p.then(v => { seen.push(name); return v; },"
                    "                                 e => { seen.push(name + ': ' + e); return ''; });"
                    "const first = note('read', k.invoke('fs_read_image_data_url', {path: " + path + "}));"
                    "const save = note('save', k.invoke('fs_write_text_file', {path: " + path + ", content: 'abc'}));"
                    "const again = note('read again', k.invoke('fs_read_image_data_url', {path: " + path + "}));"
                    "const [a, , b] = await Promise.all([first, save, again]);"
                    "return {seen, first: a.length, again: b};",
                    120s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["seen"], Json::parse(R"(["read", "save", "read again"])")) << r->dump();
  EXPECT_GT((*r)["first"].get<std::size_t>(), std::size_t{4} << 20) << "the first answer was not fetched";
  EXPECT_EQ((*r)["again"], "data:image/png;base64,YWJj");
}

// Timers of the main loop, one after the other, for the whole of a listing
// of 600,000 entries: from its sending until its answer is a value in the
// page. None fires later than the load of the machine explains: the latest
// of the window's loop alone, or of an idle loop of the test's own over the
// same span (a machine that starves every process for a second starves that
// one too).
TEST_F(PageOrderE2e, TheMainLoopStaysOnTimeForTheWholeOfALargeListing) {
  constexpr int kEntries = 600'000;
  TempDir many{"korv-many"};
  many_names(many.path(), kEntries);
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  // The latest of twenty timers alone: how late the machine's load alone
  // makes one.
  double alone = 0;
  for (int i = 0; i < 20; ++i) {
    auto fired = app.loop_timer(20ms);
    ASSERT_TRUE(fired) << fired.error();
    alone = std::max(alone, *fired - 20);
  }
  IdleLoopWatch machine;
  ASSERT_TRUE(app.eval("window.__listing = null; const t0 = performance.now();"
                       "window.__KORV__.invoke('fs_list_dir', {path: " + Json(many.path().string()).dump() + "})"
                       "  .then(v => { window.__listing = {count: v.length, ms: performance.now() - t0}; },"
                       "        e => { window.__listing = {error: String(e)}; });"
                       "return null;"));
  double late = 0;
  int timers = 0;
  Json listing;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 600s) {
    auto fired = app.loop_timer(20ms, 120s);
    ASSERT_TRUE(fired) << fired.error();
    late = std::max(late, *fired - 20);
    ++timers;
    auto got = app.eval("return window.__listing;", 120s);
    ASSERT_TRUE(got) << got.error();
    if (!got->is_null()) {
      listing = *got;
      break;
    }
  }
  ASSERT_TRUE(listing.contains("count")) << listing.dump();
  EXPECT_EQ(listing["count"], kEntries);
  EXPECT_GE(timers, 3) << "the listing ended before the loop could be watched";
  const double machine_late = machine.latest_ms();
  EXPECT_LT(late, 100 + 4 * std::max(alone, machine_late))
      << "alone " << alone << " ms, an idle loop beside it " << machine_late << " ms; " << timers
      << " timers, the listing took " << listing["ms"] << " ms";
}

}  // namespace
}  // namespace korv::test
