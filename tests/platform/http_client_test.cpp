/*
 * Runs the HTTP client against loopback servers and checks both ends: the response or error the
 * caller gets, and the requests the server recorded. The fixture makes the client trust the test
 * certificate authority before each of its tests and drops that override afterwards. A test
 * scripts replies with route or fallback, usually builds its request with get, and sends it.
 * http::send gives its error as plain text, while perform, perform_streamed and perform_accepting
 * give one with kind, message, status and response_started, so tests that tell failures apart use
 * those.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

using namespace korv;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScriptedReply;

namespace {

// The CA bundle is set through a free function and so outlives the fixture object. A test may
// change it halfway, because TearDown clears it even after a failed ASSERT. Googletest builds a
// new fixture for each test, so server_ starts with no routes and no recorded requests.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { http::set_ca_bundle_for_testing(test::test_certificates().ca_pem); }
  void TearDown() override { http::set_ca_bundle_for_testing(std::nullopt); }

  // The method is left at its default, which the server sees as GET. Five seconds bounds a test
  // whose server never answers; the tests about time limits overwrite it. The path may carry a
  // query, which goes into the URL as written.
  http::Request get(std::string path) {
    http::Request request;
    request.url = server_.url(path);
    request.timeout = 5s;
    return request;
  }

  LoopbackServer server_;
};

// The steady clock does not jump when the system time is set, so the time bounds in these tests
// hold while the machine's clock is being adjusted.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(HttpClient, SendsTheRequestAndReturnsStatusHeadersAndBody) {
  server_.route("GET", "/user", ScriptedReply{.status = 200,
                                              .headers = {{"Content-Type", "application/json"}, {"X-Multi", "a"}, {"X-Multi", "b"}},
                                              .body = R"({"id":"abc"})"});
  auto request = get("/user?x=1&y=%20");
  // An empty value has to travel as a header that is present and empty. The recorded header is an
  // optional, so a dropped X-Empty would compare unequal to "" below and fail.
  request.headers = {{"Authorization", "Bearer t0ken"}, {"apikey", "k"}, {"X-Empty", ""}};
  auto response = http::send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"id":"abc"})");
  EXPECT_EQ(response->header("content-type"), "application/json") << "names are lower case";
  int multi = 0;
  // Adds 1 for each match, since a bool counts as 0 or 1. The headers are walked by hand because
  // header() gives one value and could not show that both "a" and "b" arrived.
  for (const auto& [name, value] : response->headers) multi += name == "x-multi";
  EXPECT_EQ(multi, 2) << "repeated headers are all kept";

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/user");
  // The escape has to arrive as it was written: a client that decoded and encoded the URL again
  // could change %20.
  EXPECT_EQ(seen[0].query, "x=1&y=%20");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen[0].header("apikey"), "k");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_FALSE(seen[0].header("expect")) << "no 100-continue round trip";
}

TEST_F(HttpClient, MethodsCarryTheirBodies) {
  // Echoing method and body in the reply lets one comparison prove both arrived: PUT with "put
  // body" must come back as "PUT:put body". The 3 MiB POST returns 3145733 bytes, five more than
  // it sent, so the default response cap has to lie above that.
  server_.fallback([](const RecordedRequest& r) { return ScriptedReply::text(201, r.method + ":" + r.body); });
  struct Case {
    std::string method;
    std::string body;
  };
  // DELETE and POST appear both with and without a body, because the method alone must not decide
  // whether a body is sent, and an empty one must not leave the server waiting for bytes.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})"}, {"PUT", "put body"}, {"PATCH", "p"}, {"DELETE", ""}, {"DELETE", "with body"},
      {"POST", ""},           {"POST", std::string(3 * 1024 * 1024, 'b')}, {"GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    auto request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    auto response = http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, c.method + ":" + c.body);
  }
  // The fallback answers this with the text "HEAD:", but a reply to HEAD has no body on the wire.
  // The client must finish after the headers and not wait for the bytes they may announce.
  auto head = get("/echo");
  head.method = "HEAD";
  auto response = http::send(head);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "");
}

TEST_F(HttpClient, ErrorStatusesAreResponsesNotFailures) {
  server_.route("GET", "/missing", ScriptedReply::text(404, "nope"));
  server_.route("GET", "/broken", ScriptedReply::text(503, "down"));
  EXPECT_EQ(http::send(get("/missing"))->status, 404);
  auto broken = http::send(get("/broken"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 503);
  EXPECT_EQ(broken->body, "down");
}

TEST_F(HttpClient, TlsIsVerifiedAgainstTheTrustedCertificatesOnly) {
  server_.route("GET", "/", ScriptedReply::text(200, "hello"));
  // This success comes first so that the refusals below can only come from the change of trusted
  // certificates, not from the server or the route.
  ASSERT_TRUE(http::send(get("/")));

  // The same server was accepted a moment ago, so the new setting has to apply to the very next
  // request. Reusing the connection that was already verified would make the next check fail.
  http::set_ca_bundle_for_testing(std::nullopt);
  auto system_store = http::perform(get("/"));
  ASSERT_FALSE(system_store) << "the test CA is not in the system store";
  EXPECT_EQ(system_store.error().kind, http::ErrorKind::Tls) << system_store.error().message;
  EXPECT_FALSE(system_store.error().message.empty());

  // A well-formed authority that did not sign the server's certificate. It shows that the bundle
  // is really compared with the server's chain, and that setting one does not simply turn
  // verification off.
  test::TempDir other;
  http::set_ca_bundle_for_testing(test::make_test_certificates(other.path()).ca_pem);
  auto other_ca = http::perform(get("/"));
  ASSERT_FALSE(other_ca);
  EXPECT_EQ(other_ca.error().kind, http::ErrorKind::Tls);

  // The certificate names 127.0.0.1 and localhost, not other addresses of this host.
  http::set_ca_bundle_for_testing(test::test_certificates().ca_pem);
  // The URL is put together by hand to have localhost as its host, which is checked against the
  // names in the certificate. The matching authority has to be back in place first, or this would
  // fail for the same reason as the request before it.
  auto by_name = get("/");
  by_name.url = "https://localhost:" + std::to_string(server_.port()) + "/";
  EXPECT_TRUE(http::send(by_name));
}

// Uses no fixture, so no test authority is installed here. The request sets nothing but the URL,
// which also shows that the defaults are enough for a plain GET.
TEST(HttpClientPlain, PlainHttpNeedsNoCertificates) {
  LoopbackServer server(LoopbackServer::Scheme::Http);
  server.route("GET", "/", ScriptedReply::text(200, "plain"));
  auto response = http::send({.url = server.url("/")});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "plain");
}

TEST_F(HttpClient, RedirectsAreReturnedUnlessFollowingWasAsked) {
  server_.route("GET", "/from", ScriptedReply::redirect(302, "/to"));
  server_.route("GET", "/to", ScriptedReply{.status = 200, .headers = {{"X-Final", "yes"}}, .body = "arrived"});

  // Without follow_redirects a 302 is an ordinary response. The single recorded request proves
  // that /to was not fetched behind the caller's back.
  auto not_followed = http::send(get("/from"));
  ASSERT_TRUE(not_followed) << not_followed.error();
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->header("location"), "/to");
  EXPECT_EQ(server_.requests().size(), 1u);

  auto request = get("/from");
  request.follow_redirects = true;
  auto followed = http::send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->header("x-final"), "yes");
  EXPECT_FALSE(followed->header("location")) << "only the final response's headers";

  // Following never leaves http(s), whatever the server says.
  server_.route("GET", "/to-file", ScriptedReply::redirect(302, "file:///etc/passwd"));
  auto to_file = get("/to-file");
  to_file.follow_redirects = true;
  // Refused with the same kind as a file URL passed in directly, so a redirect target is held to
  // the same scheme rule as the first URL.
  auto refused = http::perform(to_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::InvalidRequest) << refused.error().message;
}

TEST_F(HttpClient, BodiesOverTheCapFailAndStopReading) {
  // The expected message further down spells this number out, so the two have to change together.
  const std::size_t cap = 32768;
  struct Case {
    std::string label;
    ScriptedReply reply;
    bool ok;
  };
  // With a length the client can refuse from the headers alone; a chunked body announces none, so
  // the bytes have to be counted as they come. At 1000 bytes a piece, 32769 bytes make 32 full
  // pieces and one of 769, and just the very last byte goes over. The 4 GiB bodies make reading to
  // the end show up as time.
  const std::vector<Case> cases = {
      {"exactly the cap", ScriptedReply{.filler_bytes = cap}, true},
      {"one byte over, with a length", ScriptedReply{.filler_bytes = cap + 1}, false},
      {"one byte over, chunked", ScriptedReply{.filler_bytes = cap + 1, .piece_size = 1000, .chunked = true}, false},
      {"huge, with a length", ScriptedReply{.filler_bytes = std::size_t{4} << 30}, false},
      {"huge, chunked", ScriptedReply{.filler_bytes = std::size_t{4} << 30, .piece_size = 1 << 16, .chunked = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each turn registers the same path again, and the newest reply has to replace the one before
    // it.
    server_.route("GET", "/big", c.reply);
    auto request = get("/big");
    request.max_response_bytes = cap;
    const auto start = std::chrono::steady_clock::now();
    auto response = http::perform(request);
    EXPECT_LT(seconds_since(start), 3.0) << "the body is not read to its end";
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body.size(), cap);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, http::ErrorKind::TooLarge);
    EXPECT_EQ(response.error().message, "response body exceeds 32768 bytes");
    // The head had arrived before the body went over the cap, so the error still carries its
    // status. A caller can tell this from a server that never answered.
    EXPECT_TRUE(response.error().response_started);
    EXPECT_EQ(response.error().status, 200);
  }
}

TEST_F(HttpClient, TimeOutsTellNoAnswerFromAStalledBody) {
  server_.route("GET", "/slow-head", ScriptedReply{.body = "late", .delay = 3s});
  auto request = get("/slow-head");
  request.timeout = 300ms;
  // The server holds its answer for 3 s and the limit is 300 ms. The bound of 2 s lies between
  // them, so it fails a client that waits for the late reply but leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto no_answer = http::perform(request);
  EXPECT_LT(seconds_since(start), 2.0);
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().kind, http::ErrorKind::Timeout);
  EXPECT_FALSE(no_answer.error().response_started);
  EXPECT_NE(no_answer.error().message.find("timed out"), std::string::npos) << no_answer.error().message;

  // Ten bytes go out as two pieces with 1500 ms between them. At the 800 ms limit the head is in
  // and the body is not complete, which is what sets response_started and the status apart from
  // the case above.
  server_.route("GET", "/slow-body", ScriptedReply{.status = 200, .body = "0123456789", .piece_size = 5, .piece_delay = 1500ms});
  auto stalled = get("/slow-body");
  stalled.timeout = 800ms;
  auto body_timeout = http::perform(stalled);
  ASSERT_FALSE(body_timeout);
  EXPECT_EQ(body_timeout.error().kind, http::ErrorKind::Timeout);
  EXPECT_TRUE(body_timeout.error().response_started);
  EXPECT_EQ(body_timeout.error().status, 200);

  // The idle limit ends a transfer that stops moving while the total limit is far away.
  server_.route("GET", "/stuck", ScriptedReply{.body = "ab", .piece_size = 1, .piece_delay = 4s});
  auto idle = get("/stuck");
  // Zero takes the total limit out of the way, so the idle limit of 1 s has to end the transfer.
  // The 3.5 s bound is looser than that limit but still shorter than the 4 s pause between the two
  // one-byte pieces.
  idle.timeout = 0ms;
  idle.idle_timeout = 1s;
  const auto idle_start = std::chrono::steady_clock::now();
  auto idle_result = http::perform(idle);
  ASSERT_FALSE(idle_result);
  EXPECT_EQ(idle_result.error().kind, http::ErrorKind::Timeout);
  EXPECT_LT(seconds_since(idle_start), 3.5);
}

TEST_F(HttpClient, BadRequestsAndUnreachableServersAreReadableErrors) {
  // The port comes from a server that is gone by the end of the block, so nothing should be
  // listening on it. A fixed number might belong to some other program on the machine.
  int closed_port = 0;
  {
    LoopbackServer gone(LoopbackServer::Scheme::Http);
    closed_port = gone.port();
  }
  struct Case {
    std::string label;
    http::Request request;
    http::ErrorKind kind;
  };
  // Apart from the refused connection, these must fail before anything is sent. Unchecked, the
  // newline rows would add an X-Injected header line of their own, and the name "X-A: b" would go
  // out as "X-A: b: 1", a different header with a different value. HTTP methods are
  // case-sensitive, so "get" is not GET.
  const std::vector<Case> cases = {
      {"refused", {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, http::ErrorKind::Connect},
      {"file scheme", {.url = "file:///etc/passwd"}, http::ErrorKind::InvalidRequest},
      {"ftp scheme", {.url = "ftp://127.0.0.1/"}, http::ErrorKind::InvalidRequest},
      {"not a URL", {.url = "::::"}, http::ErrorKind::InvalidRequest},
      {"newline in URL", {.url = server_.url("/a\r\nX-Injected: 1")}, http::ErrorKind::InvalidRequest},
      {"newline in header", {.url = server_.url("/"), .headers = {{"X-A", "1\r\nX-Injected: 1"}}}, http::ErrorKind::InvalidRequest},
      {"colon in header name", {.url = server_.url("/"), .headers = {{"X-A: b", "1"}}}, http::ErrorKind::InvalidRequest},
      {"lower-case method", {.method = "get", .url = server_.url("/")}, http::ErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = http::perform(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_FALSE(result.error().response_started);
  }
  EXPECT_TRUE(server_.requests().empty()) << "nothing malformed reached the server";
}

TEST_F(HttpClient, StreamedBodiesArriveInOrderAndCanBeStopped) {
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(i) + "\n";
  server_.route("GET", "/stream", ScriptedReply{.headers = {{"Content-Type", "text/event-stream"}},
                                                .body = expected,
                                                .piece_size = 97,
                                                .piece_delay = 1ms,
                                                .chunked = true});
  std::vector<std::string> events;
  std::string received;
  http::StreamHandlers handlers{
      .on_head =
          [&](const http::Response& head) {
            events.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or("?"));
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // Notes "body" once, and only if the head was the one event before it. A chunk that
            // came ahead of the head would find the list empty and add nothing, and the final
            // comparison would fail. The number of chunks is left open, since the client may join
            // or split pieces.
            if (events.size() == 1) events.push_back("body");
            received.append(chunk);
            return true;
          },
  };
  auto response = http::perform_streamed(get("/stream"), handlers);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "") << "a streamed body is not kept";
  EXPECT_EQ(received, expected);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "body"}));

  // Stopping after the first piece ends a body that would otherwise take minutes.
  server_.route("GET", "/endless", ScriptedReply{.filler_bytes = std::size_t{1} << 34, .piece_size = 4096,
                                                 .piece_delay = 1ms, .chunked = true});
  std::size_t pieces = 0;
  const auto start = std::chrono::steady_clock::now();
  // Returns true for pieces 1 and 2 and false for piece 3. A final count of exactly 3 shows that
  // the handler is not called again once it has said stop. The full body would be over four
  // million pieces.
  auto stopped = http::perform_streamed(get("/endless"), {.on_chunk = [&](std::string_view) { return ++pieces < 3; }});
  EXPECT_LT(seconds_since(start), 3.0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::Aborted);
  EXPECT_EQ(pieces, 3u);

  // Refusing at the head reads no body; a status the caller does not want, say.
  std::size_t chunks = 0;
  // The server answers 200 and the handler wants 201, so the transfer ends at the head. The error
  // keeps the 200, which lets the caller see what was refused, and any body byte handed over would
  // raise chunks above 0.
  auto refused = http::perform_streamed(get("/stream"), {.on_head = [](const http::Response& h) { return h.status == 201; },
                                                         .on_chunk = [&](std::string_view) { return ++chunks > 0; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Aborted);
  EXPECT_EQ(refused.error().status, 200);
  EXPECT_EQ(chunks, 0u);

  // The head is judged when it ends, not at a first body byte that is slow
  // to come; perform_accepting keeps the body of a head it takes.
  server_.route("GET", "/slow-error", ScriptedReply{.status = 404, .body = "gone", .piece_size = 2,
                                                    .piece_delay = std::chrono::seconds(5)});
  server_.route("GET", "/ok", ScriptedReply::text(200, "kept"));
  const auto accept_2xx = [](const http::Response& h) { return h.status >= 200 && h.status <= 299; };
  const auto judged = std::chrono::steady_clock::now();
  // The 3 s bound is shorter than the 5 s pause between pieces, so waiting for the body of the 404
  // would break it. A refused head is reported as Aborted, with the status in the error.
  auto error_status = http::perform_accepting(get("/slow-error"), accept_2xx);
  EXPECT_LT(seconds_since(judged), 3.0);
  ASSERT_FALSE(error_status);
  EXPECT_EQ(error_status.error().kind, http::ErrorKind::Aborted);
  EXPECT_TRUE(error_status.error().response_started);
  EXPECT_EQ(error_status.error().status, 404);
  auto accepted = http::perform_accepting(get("/ok"), accept_2xx);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, "kept");
}

TEST_F(HttpClient, ParallelRequestsFromManyThreads) {
  server_.fallback([](const RecordedRequest& r) { return ScriptedReply::text(200, r.path); });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates. The joins come before the results are read. The server answers with
  // the path, so a response given to the wrong thread shows up as the wrong number.
  std::vector<std::string> results(16);
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      auto response = http::send(get("/n" + std::to_string(i)));
      results[i] = response ? response->body : response.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i], "/n" + std::to_string(i));
}

// A proxy set in the environment must never see calls to this machine's own
// services (they carry local tokens).
TEST_F(HttpClient, LoopbackTrafficBypassesEnvironmentProxies) {
  LoopbackServer proxy(LoopbackServer::Scheme::Http);
  // Answers everything with 502 and a text of its own, so a call that went through the proxy would
  // differ in its body as well as leave a recorded request.
  proxy.fallback([](const RecordedRequest&) { return ScriptedReply::text(502, "via proxy"); });
  server_.route("GET", "/direct", ScriptedReply::text(200, "direct"));
  LoopbackServer plain(LoopbackServer::Scheme::Http);
  plain.route("GET", "/direct", ScriptedReply::text(200, "direct"));

  // The environment belongs to the whole test program. The variables are removed right after the
  // three calls and before the first ASSERT, because a failed ASSERT leaves the test at once and
  // the proxy would stay set for later tests.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::setenv(name, proxy.origin().c_str(), 1);
  auto over_tls = http::send(get("/direct"));
  auto over_plain = http::send({.url = plain.url("/direct")});
  auto by_name = http::send({.url = "http://localhost:" + std::to_string(plain.port()) + "/direct"});
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);

  for (const auto* result : {&over_tls, &over_plain, &by_name}) {
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ((*result)->body, "direct");
  }
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
