/*
 * Runs a real Application inside a test and turns its callbacks into records and its asynchronous
 * page calls into blocking ones. Pages are compressed in memory and handed over as a table when
 * LiveApp is constructed, so they have to be added before that. Run and window events then land in
 * one shared journal, in the order they arrive. start() comes before eval() and invoke(), which
 * send script to the page and pump the loop until its answer is back.
 */
#include "webview/live_app.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "webview/content_security_policy.hpp"

namespace korv::test {

void PageAssets::add(std::string path, const std::string& content) {
  uLongf bound = compressBound(content.size());
  std::string packed(bound, '\0');
  // `bound` goes in as the room available and comes out as the packed length, to which the string
  // is then cut.
  compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(content.data()),
            content.size(), 6);
  packed.resize(bound);
  // Size and checksum describe the unpacked content, not the packed bytes.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  add_raw(std::move(path), std::move(packed), content.size(), crc);
}

void PageAssets::add_raw(std::string path, std::string packed, std::size_t size, std::uint32_t crc) {
  files_.push_back({std::move(path), std::move(packed), size, crc});
  // Growing files_ can move its strings, which would leave the table's pointers stale. A span
  // handed out earlier is therefore no longer valid after another add.
  table_.clear();
}

std::span<const assets::EmbeddedAsset> PageAssets::table() {
  // Comparing sizes is enough, since files are only ever added and each add empties the table.
  if (table_.size() != files_.size()) {
    table_.clear();
    for (const auto& f : files_)
      table_.push_back({f.path.c_str(), reinterpret_cast<const unsigned char*>(f.packed.data()), f.packed.size(), f.size,
                        f.crc});
  }
  return table_;
}

// The handlers registered here capture `this`, so a LiveApp must stay where it was built.
LiveApp::LiveApp(PageAssets& pages, webview::WindowConfig window) {
  webview::AppConfig config;
  config.main_window = std::move(window);
  config.content_security_policy = webview::content_security_policy();
  config.assets = pages.table();
  config.persistent_page_data = false;
  app_ = std::make_unique<webview::Application>(std::move(config));
  // The member is looked up at each call, so a test can set or replace on_invoke after
  // construction.
  app_->on_invoke([this](IpcCall&& call) { return on_invoke && on_invoke(std::move(call)); });
  app_->on_window_event([this](Window& w, webview::WindowEvent e) {
    // Recorded before the test's own handler runs, so whatever that handler sets off comes later
    // in the journal.
    window_events.emplace_back(w.label(), e);
    journal.push_back(std::string(e == webview::WindowEvent::CloseRequested ? "close-requested " : "destroyed ") +
                      w.label());
    if (on_window_event) on_window_event(w, e);
  });
}

void LiveApp::start() {
  auto started = app_->start([this](webview::Application&, const webview::RunEvent& e) {
    run_events.push_back({e.kind, e.code});
    switch (e.kind) {
      case webview::RunEvent::Kind::Ready: journal.push_back("ready"); break;
      case webview::RunEvent::Kind::ExitRequested:
        journal.push_back("exit-requested " + (e.code ? std::to_string(*e.code) : std::string("none")));
        break;
      case webview::RunEvent::Kind::Exit: journal.push_back("exit"); break;
    }
  });
  ASSERT_TRUE(started) << started.error();
  // The pump also ends on an exit or a timeout, hence the second look at loaded().
  pump_until([this] { return app_->loaded("main"); });
  ASSERT_TRUE(app_->loaded("main")) << "the page did not load";
}

std::optional<int> LiveApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return app_->pump(done, timeout);
}

Result<Json> LiveApp::eval(const std::string& body, std::chrono::milliseconds timeout) {
  std::optional<Result<std::string>> result;
  app_->evaluate("main", body, [&](Result<std::string> r) { result = std::move(r); });
  // Two layers are told apart: an empty optional means no answer came in time, a held error means
  // the evaluation itself failed.
  pump_until([&] { return result.has_value(); }, timeout);
  if (!result) return fail("no result within {} ms", timeout.count());
  if (!*result) return fail(result->error());
  return Json::parse(**result);
}

Json LiveApp::invoke(const std::string& command, const std::string& args_js) {
  // The command is quoted and escaped as a JSON string, while args_js is pasted in as a JavaScript
  // expression. An undefined value is replaced by a marker because JSON would drop the key, and an
  // Error is turned into text because it would serialize as an empty object.
  auto r = eval("try { const v = await window.__KORV__.invoke(" + Json(command).dump() + ", " + args_js +
                "); return {ok: v === undefined ? '(undefined)' : v}; }"
                " catch (e) { return {err: e instanceof Error ? 'Error: ' + e.message : e, type: typeof e}; }");
  if (!r) return Json{{"eval_failed", r.error()}};
  return *r;
}

}  // namespace korv::test
