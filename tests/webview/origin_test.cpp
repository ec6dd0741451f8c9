// Commands are accepted only from the top frame of our own scheme's pages.
#include <gtest/gtest.h>

#include "support/https_server.hpp"
#include "webview/ipc_message.hpp"
#include "webview/live_app.hpp"

namespace korv::test {
namespace {

// Tries the handler directly, as a foreign page would (it cannot know the
// key), and reports what happened.
const char* PROBE = R"(
  const report = {hasInvoke: typeof window.__KORV__};
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korv;
  if (channel) {
    try {
      await channel.postMessage("0123456789abcdef0123456789abcdefjecho\n{}");
      report.outcome = "resolved";
    } catch (e) {
      report.outcome = e.message;
    }
  } else {
    report.outcome = "no channel";
  }
  // The scheme's call path, as a large call goes: POSTed, and fetched.
  for (const method of ["POST", "GET"]) {
    try {
      const init = method === "POST" ? {method, body: "0123456789abcdef0123456789abcdefjecho\n{}"} : {};
      const r = await fetch("korv://localhost/.ipc/call", init);
      report[method] = r.status + " " + await r.text();
    } catch (e) {
      report[method] = "failed";
    }
  }
  return report;)";

// What our scheme answered a probe's call, when the request got through.
const std::string REFUSED = "403 " + std::string(webview::IPC_REFUSED_ORIGIN);

// A local HTTP server plays the foreign origin, serving the probe as a frame and a plain page to
// open at the top. `calls` counts what reaches the invoke handler, so a refusal shows both in the
// probe's report and in a count that stays at zero.
class IpcOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/probe.html", [](const RecordedRequest&) {
      std::string page = "<!doctype html><meta charset=utf-8><script>(async () => {";
      // The probe uses await and return, so it needs an async function around it here;
      // LiveApp::eval already runs its body as one.
      page += PROBE;
      // The frame cannot touch its parent across origins, so the report leaves by postMessage,
      // with '*' accepting whatever origin the parent has.
      page += "})().then((r) => parent.postMessage(r, '*'));</script>";
      return ScriptedReply::text(200, page, "text/html");
    });
    server.route("GET", "/top.html", ScriptedReply::text(200, "<!doctype html><p>foreign</p>", "text/html"));
  }

  // Each call that arrives is counted and answered with null, so a call that gets through reads
  // {"ok": null} in invoke().
  void count_calls(LiveApp& live) {
    live.on_invoke = [this](IpcCall&& call) {
      ++calls;
      call.answer(std::string("null"));
      return true;
    };
  }

  LoopbackServer server{LoopbackServer::Scheme::Http};
  int calls = 0;
};

TEST_F(IpcOrigin, AFrameOfAnotherOriginInsideOurPageIsRefused) {
  PageAssets pages;
  // The listener's script stands before the iframe, so it is in place before the frame can post
  // its report.
  pages.add("index.html",
            "<!doctype html><meta charset=utf-8><script>window.frameReport = null;"
            "addEventListener('message', (e) => { window.frameReport = e.data; });</script>"
            "<iframe src='" +
                server.url("/probe.html") + "'></iframe>");
  LiveApp live(pages);
  count_calls(live);
  live.start();
  std::optional<Json> report;
  // The condition itself evaluates script in the page, which pumps the loop in turn. A null report
  // means the frame has not posted yet, and a failed evaluation is simply tried again on the next
  // round.
  live.pump_until([&] {
    auto r = live.eval("return window.frameReport;");
    if (r && !r->is_null()) report = *r;
    return report.has_value();
  });
  ASSERT_TRUE(report) << "the frame never reported";
  // The probe reports typeof, so this is the text "undefined", not a missing value.
  EXPECT_EQ((*report)["hasInvoke"], "undefined");
  // WebKit gives frames the channel too: the key is what refuses them.
  EXPECT_EQ((*report)["outcome"], webview::IPC_REFUSED_ORIGIN);
  // Its Origin is refused, when the cross-origin fetch gets as far as asking.
  for (const char* method : {"POST", "GET"})
    EXPECT_TRUE((*report)[method] == "failed" || (*report)[method] == REFUSED) << method << " " << (*report)[method];
  EXPECT_EQ(calls, 0);
  // Our own page still gets through.
  EXPECT_EQ(live.invoke("anything"), Json({{"ok", nullptr}}));
  // This is the counterpart to the zero above: the handler was connected all along, so the count
  // stayed at zero because the frame's calls were stopped before it.
  EXPECT_EQ(calls, 1);
}

TEST_F(IpcOrigin, AForeignPageInTheMainWebviewGetsNoInvokeAndIsRefused) {
  PageAssets pages;
  pages.add("index.html", "<!doctype html><p>ours</p>");
  webview::WindowConfig window;
  // The foreign page is opened in place of index.html, so here the top frame itself has the wrong
  // origin.
  window.url = server.url("/top.html");
  LiveApp live(pages, window);
  count_calls(live);
  live.start();
  // The probe is run from the host side, so the foreign page needs no script of its own.
  auto report = live.eval(PROBE);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["hasInvoke"], "undefined");
  EXPECT_EQ((*report)["outcome"], webview::IPC_REFUSED_ORIGIN);
  // Either ending will do for a cross-origin fetch: it fails within the page, or it reaches the
  // scheme and gets the 403.
  for (const char* method : {"POST", "GET"})
    EXPECT_TRUE((*report)[method] == "failed" || (*report)[method] == REFUSED) << method << " " << (*report)[method];
  EXPECT_EQ(calls, 0);
}

TEST_F(IpcOrigin, OurPageWithoutTheKeyIsRefused) {
  PageAssets pages;
  pages.add("index.html", "<!doctype html><p>ours</p>");
  LiveApp live(pages);
  count_calls(live);
  live.start();
  auto report = live.eval(PROBE);
  ASSERT_TRUE(report) << report.error();
  // Invoke is present, so this page is one of ours, and what the probe lacks is the right key.
  EXPECT_EQ((*report)["hasInvoke"], "object");
  EXPECT_EQ((*report)["outcome"], webview::IPC_REFUSED_ORIGIN);
  // From our own page the requests have to get through, so "failed" is not accepted here; both
  // methods must bring back the 403 text.
  EXPECT_EQ((*report)["POST"], REFUSED);
  EXPECT_EQ((*report)["GET"], REFUSED);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace korv::test
