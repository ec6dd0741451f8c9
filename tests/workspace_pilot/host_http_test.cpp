// The host-address rule and the one request function, against loopback
// servers.
#include <gtest/gtest.h>

#include "pilot_fixture.hpp"
#include "platform/http/http_client.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
using namespace std::chrono_literals;

const std::string kHttps(wp::kUseHttps);

// The refusals are of two kinds: text that is no usable address at all, and a well-formed address
// that is not a bare HTTPS origin. Plain HTTP passes only for the literal loopback addresses, so
// the name localhost is refused.
TEST(HostAddress, OnlyHttpsOriginsAndLoopbackHttpPass) {
  struct Case {
    std::string in;
    std::string out;  // normalised address, or the message
    bool ok;
  };
  const Case cases[] = {
      {"https://team.example.com", "https://team.example.com", true},
      {"https://team.example.com/", "https://team.example.com", true},
      {"https://Team.Example.com:443/", "https://Team.Example.com:443", true},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"https://team.example.com/api", kHttps, false},
      {"https://team.example.com//", kHttps, false},
      {"https://user@team.example.com", kHttps, false},
      {"https://team.example.com/?q=1", kHttps, false},
      {"https://team.example.com#f", kHttps, false},
      {"http://localhost:4100", kHttps, false},
      {"http://192.168.1.5", kHttps, false},
      {"ftp://team.example.com", kHttps, false},
      {"team.example.com", "Invalid host address", false},
      {"https://", "Invalid host address", false},
      {"https://host:99999", "Invalid host address", false},
      {"https://ho st", "Invalid host address", false},
      {"https:\\\\host", "Invalid host address", false},
      {"", "Invalid host address", false},
  };
  for (const auto& c : cases) {
    auto got = wp::endpoint(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(got ? *got : got.error(), c.out) << c.in;
  }
  // Unlike endpoint, which keeps case and port as typed, customer_endpoint lowers the host name
  // and drops the default port 443. Port 8443 stays because it changes where the request goes.
  EXPECT_EQ(*wp::customer_endpoint("https://Team.Example.COM:443/"), "https://team.example.com");
  EXPECT_EQ(*wp::customer_endpoint("https://team.example.com:8443"), "https://team.example.com:8443");
  EXPECT_EQ(wp::customer_endpoint("https://team.example.com/x").error(), kHttps);
}

class HostHttp : public PilotTest {
 protected:
  LoopbackServer host{LoopbackServer::Scheme::Http};
  Result<Json> get(const std::string& path) { return wp::http(host.origin(), path, "GET"); }
};

TEST_F(HostHttp, SendsTheTokenKeyAndCompactSortedBodyAndBuildsStatusTexts) {
  host.route("POST", "/v1/x", ScriptedReply::json(200, R"({"ok":true})"));
  // The base ends in a slash and the path begins with one, yet the target must hold a single
  // slash. The keys are given as z, a and y, b to show that both levels are sorted when sent.
  auto ok = wp::http(host.origin() + "/", "/v1/x", "POST", "tok", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, "key-1");
  ASSERT_TRUE(ok) << ok.error();
  auto sent = host.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/x");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("idempotency-key"), "key-1");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, R"({"a":{"b":3,"y":2},"z":1})");

  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // The body has to be JSON before the status is reported: an empty 204 and a bare redirect are
  // both invalid responses. An error field that is missing or not text falls back to the general
  // wording after the status.
  const Case cases[] = {
      {ScriptedReply::json(409, R"({"error":"Already enrolled"})"), "409: Already enrolled"},
      {ScriptedReply::json(502, "{}"), "502: Host request rejected"},
      {ScriptedReply::json(400, R"({"error":7})"), "400: Host request rejected"},
      {ScriptedReply::redirect(301, "/elsewhere"), "The host returned an invalid response"},
      {ScriptedReply::json(204, ""), "The host returned an invalid response"},
      {ScriptedReply::json(200, "<html>"), "The host returned an invalid response"},
  };
  for (const auto& c : cases) {
    host.route("GET", "/v1/case", c.reply);
    auto got = get("/v1/case");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // The same status with a JSON body is reported with its own error text, which also shows that
  // the Location header is not followed.
  host.route("GET", "/v1/moved", [](const RecordedRequest&) {
    auto r = ScriptedReply::json(301, R"({"error":"moved"})");
    r.headers.emplace_back("Location", "/v1/x");
    return r;
  });
  EXPECT_EQ(get("/v1/moved").error(), "301: moved");
  EXPECT_EQ(wp::http(host.origin(), "/v1/x", "GE T").error(), "Unsupported request");

  // A header value with a line break cannot be sent: the request is never
  // built, and the host, which is up, is not called unavailable.
  const std::size_t before = host.requests().size();
  // CR LF, LF alone and CR alone are each tried, since a break of any kind could end the header
  // line early.
  for (const char* key : {"req\r\nX-Injected: 1", "req\nid", "req\rid"}) {
    EXPECT_EQ(wp::http(host.origin(), "/v1/x", "POST", "tok", Json::object(), std::string(key)).error(),
              "Cannot create host connection")
        << key;
  }
  EXPECT_EQ(host.requests().size(), before);
}

TEST_F(HostHttp, CustomerRepliesAreCappedAndMustBeUtf8WhileHostRepliesAreRepaired) {
  // Builds a body of exactly the given size: six bytes of opening, size - 8 of filler and two of
  // closing. For 65536 that is 6 + 65528 + 2, the largest customer reply accepted; one byte more
  // is refused.
  auto padded = [](std::size_t size) {
    std::string body = R"({"a":")";
    body += std::string(size - body.size() - 2, 'x');
    return body + "\"}";
  };
  host.route("GET", "/v1/customer/exact", ScriptedReply::json(200, padded(65536)));
  host.route("GET", "/v1/customer/over", ScriptedReply::json(200, padded(65537)));
  // A lone E9 byte is Latin-1 and not valid UTF-8. Under /v1/customer/ it is an error; elsewhere
  // it is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  host.route("GET", "/v1/customer/latin1", ScriptedReply::json(200, "{\"a\":\"\xE9\"}"));
  host.route("GET", "/v1/host/latin1", ScriptedReply::json(200, "{\"a\":\"\xE9\"}"));
  EXPECT_TRUE(get("/v1/customer/exact"));
  EXPECT_EQ(get("/v1/customer/over").error(), "Customer response exceeded its size limit");
  EXPECT_EQ(get("/v1/customer/latin1").error(), "Invalid customer response encoding");
  EXPECT_EQ((*get("/v1/host/latin1"))["a"], "\xEF\xBF\xBD");
  ScriptedReply huge = ScriptedReply::json(200, "{\"a\":\"");
  // Host replies have a limit too, only a much larger one: the filler alone is one byte over 32
  // MiB.
  huge.filler_bytes = (std::size_t{32} << 20) + 1;
  host.route("GET", "/v1/huge", huge);
  EXPECT_EQ(get("/v1/huge").error(), "Cannot read host response");
}

TEST_F(HostHttp, SilenceBeforeTheStatusIsUnavailableAndAStalledBodyIsUnreadable) {
  // The limit must be shorter than the three-second delays below, so each call gives up while the
  // server is still waiting.
  wp::testing::set_time_limit(1s);
  ScriptedReply silent = ScriptedReply::json(200, "{}");
  silent.delay = 3s;
  host.route("GET", "/v1/silent", silent);
  ScriptedReply stalled = ScriptedReply::json(200, R"({"a":"0123456789"})");
  // The 18-byte body goes out in pieces of four bytes with a pause between them, so the status
  // arrives but the body does not finish in time. That is why the message speaks of reading and
  // not of an unavailable host.
  stalled.piece_size = 4;
  stalled.piece_delay = 3s;
  host.route("GET", "/v1/customer/stalled", stalled);
  host.route("GET", "/v1/stalled", stalled);
  EXPECT_EQ(get("/v1/silent").error(), wp::kHostUnavailable);
  EXPECT_EQ(get("/v1/stalled").error(), "Cannot read host response");
  EXPECT_EQ(get("/v1/customer/stalled").error(), "Cannot read customer response");
  // The one-second limit is process-wide and must not carry over. The last failure then comes from
  // the stopped server, and it reads the same as silence.
  wp::testing::set_time_limit(0ms);
  host.stop();
  EXPECT_EQ(get("/v1/x").error(), wp::kHostUnavailable);
}

TEST_F(HostHttp, HttpsHostsAreVerifiedAgainstTheTrustedAuthorities) {
  LoopbackServer secure;
  secure.route("GET", "/v1/x", ScriptedReply::json(200, R"({"ok":true})"));
  // Without the test authority the certificate is not accepted, and the caller sees the same text
  // as for a host that is down. The second call differs only in the bundle, so the bundle alone
  // explains its success.
  EXPECT_EQ(wp::http(secure.origin(), "/v1/x", "GET").error(), wp::kHostUnavailable);
  http::set_ca_bundle_for_testing(test_certificates().ca_pem);
  auto ok = wp::http(secure.origin(), "/v1/x", "GET");
  // Cleared before the assertion, because a failing ASSERT leaves the test at once and would keep
  // the authority set for later tests.
  http::set_ca_bundle_for_testing(std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace korv::test
