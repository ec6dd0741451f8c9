#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "credentials/signup_attribution.hpp"
#include "platform/opener.hpp"
#include "support/other_users.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace sa = signup_attribution;

constexpr std::int64_t NOW = 1'750'000'000'000;  // the fixed wall clock of these tests
constexpr std::int64_t DAY = 86'400'000;

const std::string OK_BODY =
    "Download source checked. Return to Korvane to finish creating your account. You can close this tab.";
const std::string BAD_BODY = "This download connection is invalid or has expired.";

std::string answer(bool ok) {
  const std::string& body = ok ? OK_BODY : BAD_BODY;
  return std::string("HTTP/1.1 ") + (ok ? "200 OK" : "400 Bad Request") +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string iso(std::int64_t ms) {
  std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// The download page's side: one TCP connection to the listener.
struct Page {
  int port = 0;
  std::string state;

  std::string request(const std::string& json_payload) const {
    return "GET /signup-source/" + state + "?data=" + encode(json_payload) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // Sends the pieces (pausing between them) and returns everything answered.
  // `as`: the user the kernel lists as the socket's maker (this thread acts
  // on files as that user while it makes it).
  std::string send(const std::vector<std::string>& pieces, bool half_close = true, uid_t as = ::geteuid()) const {
    ::setfsuid(as);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(::geteuid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "connect failed";
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) std::this_thread::sleep_for(30ms);
      ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  }
};

// The desktop opener stand-in: records the address and runs the page's script
// on a thread of its own, as a browser would.
class BrowserStandIn : public opener::Opener {
 public:
  explicit BrowserStandIn(std::function<void(const Page&)> script, Status outcome = {})
      : script_(std::move(script)), outcome_(std::move(outcome)) {}
  ~BrowserStandIn() override { join(); }
  Status open(std::string_view target) override {
    opened = std::string(target);
    if (!outcome_) return outcome_;
    std::smatch m;
    static const std::regex fragment(R"(^https://korvane\.com/connect-download\.html#port=(\d+)&state=([0-9a-f]{64})$)");
    if (std::regex_match(opened, m, fragment)) {
      Page page{std::stoi(m[1]), m[2]};
      thread_ = std::thread([this, page] { script_(page); });
    }
    return {};
  }
  Status start(std::string_view) override { return {}; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string opened;

 private:
  std::function<void(const Page&)> script_;
  Status outcome_;
  std::thread thread_;
};

struct Handoff {
  Result<Json> result;
  std::string opened;
};

Handoff run(std::function<void(const Page&)> script, sa::HandoffOptions options = {}, Status opener_outcome = {}) {
  auto browser = std::make_shared<BrowserStandIn>(std::move(script), opener_outcome);
  opener::ScopedOpener scoped(browser);
  if (!options.now_ms) options.now_ms = [] { return NOW; };
  options.poll = 10ms;
  auto result = sa::receive(options);
  browser->join();  // the page has read its answer
  return {std::move(result), browser->opened};
}

TEST(SignupAttribution, ValidRequestsAreAnsweredAndClassified) {
  struct Case {
    std::string name;
    Json payload;
    Json expected;
  };
  std::string s200(200, 'a'), s201(201, 'a');
  const Case cases[] = {
      {"received", {{"korv_captured_at", iso(NOW - 3'600'000)}, {"utm_source", "news"}, {"utm_campaign", "spring"},
                    {"other", "ignored"}},
       {{"captured_at", NOW - 3'600'000}, {"status", "received"}, {"utm_campaign", "spring"}, {"utm_source", "news"}}},
      {"no source keys", {{"korv_captured_at", iso(NOW - 1000)}, {"utm_medium", ""}, {"utm_content", 5},
                          {"tracking_slug", nullptr}},
       {{"captured_at", NOW - 1000}, {"status", "no_source"}}},
      {"length and control-character rule",
       {{"korv_captured_at", iso(NOW)}, {"tracking_slug", s200}, {"utm_source", s201}, {"utm_medium", "a\tb"},
        {"utm_campaign", "a\nb"}, {"utm_content", "a\xC2\x85" "b"}},
       {{"captured_at", NOW}, {"status", "received"}, {"tracking_slug", s200}}},
      {"exactly 30 days old", {{"korv_captured_at", iso(NOW - 30 * DAY)}, {"utm_source", "x"}},
       {{"captured_at", NOW - 30 * DAY}, {"status", "received"}, {"utm_source", "x"}}},
      {"one millisecond too old", {{"korv_captured_at", iso(NOW - 30 * DAY - 1)}, {"utm_source", "x"}},
       {{"status", "expired"}}},
      {"in the future", {{"korv_captured_at", iso(NOW + 1000)}, {"utm_source", "x"}}, {{"status", "expired"}}},
      {"offset is the same instant", {{"korv_captured_at", "2025-06-15T16:06:40.123456+02:00"}},
       {{"captured_at", NOW - 3'600'000 + 123}, {"status", "no_source"}}},
  };
  for (const auto& c : cases) {
    std::string reply;
    auto h = run([&](const Page& p) { reply = p.send({p.request(c.payload.dump())}); });
    ASSERT_TRUE(h.result) << c.name << ": " << h.result.error();
    EXPECT_EQ(*h.result, c.expected) << c.name << ": " << h.result->dump();
    EXPECT_EQ(reply, answer(true)) << c.name;
  }
}

TEST(SignupAttribution, BadRequestsGet400AndTheWaitGoesOn) {
  auto good = Json{{"korv_captured_at", iso(NOW - 1000)}, {"utm_source", "after"}}.dump();
  struct Case {
    std::string name;
    std::function<std::string(const Page&)> request;
  };
  const Case cases[] = {
      {"another state", [&](const Page& p) { return Page{p.port, std::string(64, '0')}.request(good); }},
      {"POST", [&](const Page& p) { return "POST" + p.request(good).substr(3); }},
      {"OPTIONS", [&](const Page& p) { return "OPTIONS" + p.request(good).substr(3); }},
      {"payload of 8193 bytes", [&](const Page& p) {
         std::string prefix = "/signup-source/" + p.state + "?data=";
         return "GET " + prefix + encode(good) + std::string(8193 - encode(good).size(), 'x') + " HTTP/1.1\r\n\r\n";
       }},
      {"capture time missing", [](const Page& p) { return p.request(R"({"utm_source":"x"})"); }},
      {"capture time a number", [](const Page& p) { return p.request(R"({"korv_captured_at":1700000000000})"); }},
      {"capture time not RFC 3339", [](const Page& p) { return p.request(R"({"korv_captured_at":"2025-06-15 noon"})"); }},
      {"plus signs between tokens", [](const Page& p) {
         return "GET /signup-source/" + p.state + "?data=%7B+%22korv_captured_at%22:%222025-06-15T00:00:00Z%22%7D HTTP/1.1\r\n\r\n";
       }},
      {"decoded bytes not UTF-8", [](const Page& p) {
         return "GET /signup-source/" + p.state + "?data=%7B%22korv_captured_at%22:%22%FF%22%7D HTTP/1.1\r\n\r\n";
       }},
      {"payload not an object", [](const Page& p) { return p.request("[1]"); }},
      {"no target", [](const Page&) { return std::string("GET\r\n\r\n"); }},
  };
  for (const auto& c : cases) {
    std::string first, second;
    auto h = run([&](const Page& p) {
      first = p.send({c.request(p)});
      second = p.send({p.request(good)});
    });
    EXPECT_EQ(first, answer(false)) << c.name;
    EXPECT_EQ(second, answer(true)) << c.name;
    ASSERT_TRUE(h.result) << c.name;
    EXPECT_EQ((*h.result)["utm_source"], "after") << c.name;
  }
}

// Another local user reads the state off the opener's command line and
// answers first with a valid request: its connection is closed unanswered
// and the owner's browser is still heard.
TEST(SignupAttribution, AnotherUsersConnectionIsClosedUnansweredAndTheOwnersIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root";
  std::string theirs = "not sent", ours;
  auto h = run([&](const Page& p) {
    theirs = p.send({p.request(Json{{"korv_captured_at", iso(NOW)}, {"utm_source", "theirs"}}.dump())}, true,
                    test::kUser);
    ours = p.send({p.request(Json{{"korv_captured_at", iso(NOW)}, {"utm_source", "mine"}}.dump())});
  });
  ASSERT_TRUE(h.result) << h.result.error();
  EXPECT_EQ(*h.result, (Json{{"captured_at", NOW}, {"status", "received"}, {"utm_source", "mine"}}));
  EXPECT_EQ(theirs, "");
  EXPECT_EQ(ours, answer(true));
}

TEST(SignupAttribution, PayloadOfExactly8192BytesIsAccepted) {
  std::string reply;
  auto h = run([&](const Page& p) {
    std::string base = R"({"korv_captured_at":")" + iso(NOW) + R"(","pad":")";
    std::string encoded = encode(base) + std::string(8192 - encode(base).size() - encode("\"}").size(), 'p') +
                          encode("\"}");
    EXPECT_EQ(encoded.size(), 8192u);
    reply = p.send({"GET /signup-source/" + p.state + "?data=" + encoded + " HTTP/1.1\r\n\r\n"});
  });
  EXPECT_EQ(reply, answer(true));
  ASSERT_TRUE(h.result);
  EXPECT_EQ((*h.result)["status"], "no_source");
}

TEST(SignupAttribution, PlusSignsStayInsideTexts) {
  auto h = run([&](const Page& p) {
    p.send({"GET /signup-source/" + p.state + "?data=" + encode(R"({"korv_captured_at":")" + iso(NOW) + R"(","utm_source":")") +
            "spring+sale" + encode(R"("})") + " HTTP/1.1\r\n\r\n"});
  });
  ASSERT_TRUE(h.result);
  EXPECT_EQ((*h.result)["utm_source"], "spring+sale");
}

TEST(SignupAttribution, HeaderInPiecesAndUnendedHeader) {
  auto payload = Json{{"korv_captured_at", iso(NOW)}, {"utm_source", "pieces"}}.dump();
  std::string reply;
  auto h = run([&](const Page& p) {
    std::string req = p.request(payload);
    reply = p.send({req.substr(0, 10), req.substr(10, 40), req.substr(50)}, false);
  });
  EXPECT_EQ(reply, answer(true));
  ASSERT_TRUE(h.result);
  EXPECT_EQ((*h.result)["utm_source"], "pieces");

  // A client that never ends its header is served with what it sent once it
  // has been silent for the read time-out.
  sa::HandoffOptions quick;
  quick.io_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  h = run(
      [&](const Page& p) {
        std::string req = p.request(payload);
        reply = p.send({req.substr(0, req.size() - 4)}, false);
      },
      quick);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(reply, answer(true));
  ASSERT_TRUE(h.result);
}

TEST(SignupAttribution, NobodyCallsGivesUnavailable) {
  sa::HandoffOptions options;
  options.wait = 300ms;
  auto h = run([](const Page&) {}, options);
  ASSERT_TRUE(h.result);
  EXPECT_EQ(*h.result, (Json{{"status", "unavailable"}}));
  // A fresh state for every hand-off.
  auto again = run([](const Page&) {}, options);
  EXPECT_NE(h.opened, again.opened);
}

TEST(SignupAttribution, BrowserThatCannotStartFailsAtOnce) {
  // At once: well before the hand-off's own wait for a request would end.
  const sa::HandoffOptions options;
  auto started = std::chrono::steady_clock::now();
  auto h = run([](const Page&) {}, options, fail("xdg-open: not found"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.wait / 2);
  ASSERT_FALSE(h.result);
  EXPECT_EQ(h.result.error(), "Could not open your download browser");
}

TEST(SignupAttribution, Rfc3339Parsing) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.9999Z", 999},
      {"2000-02-29T12:00:00+00:00", 951825600000},
      {"2000-02-29T13:30:00+01:30", 951825600000},
      {"2000-02-29T10:00:00-02:00", 951825600000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-01-01T24:00:00Z", std::nullopt},
      {"2023-01-01T00:00:00", std::nullopt},
      {"2023-01-01T00:00:00.Z", std::nullopt},
      {"2023-01-01T00:00:00+0100", std::nullopt},
      {"2023-1-01T00:00:00Z", std::nullopt},
      {"2023-01-01T00:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sa::parse_rfc3339_millis(c.text), c.ms) << c.text;
}

TEST(SignupAttribution, PercentDecoding) {
  EXPECT_EQ(sa::percent_decode("%7b%7D%41"), "{}A");
  EXPECT_EQ(sa::percent_decode("a+b%20c"), "a+b c");
  EXPECT_EQ(sa::percent_decode("100%"), "100%");
  EXPECT_EQ(sa::percent_decode("%4"), "%4");
  EXPECT_EQ(sa::percent_decode("%zz%%41"), "%zz%A");
}

}  // namespace
}  // namespace korv
