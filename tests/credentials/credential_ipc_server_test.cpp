#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "credentials/business_access.hpp"
#include "credentials/credential_ipc_server.hpp"
#include "credentials_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

using namespace std::chrono_literals;

struct RawReply {
  bool answered = false;
  std::string raw;
  std::string status;  // "404 Not Found"
  std::string body;
};

int connect_to(std::uint16_t port) { return connect_loopback(port); }

// Reads until the server closes (or the wait runs out).
RawReply read_reply(int fd, std::chrono::milliseconds wait = 5s) {
  RawReply reply;
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.raw.starts_with("HTTP/1.1 ")) {
    reply.answered = true;
    reply.status = reply.raw.substr(9, reply.raw.find("\r\n") - 9);
    auto end = reply.raw.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = reply.raw.substr(end + 4);
  }
  return reply;
}

RawReply round_trip(std::uint16_t port, const std::string& request, bool half_close = true) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  return read_reply(fd);
}

// The service's time from accept for a whole request.
constexpr auto kRequestLimit = 3s;

// Whether the server has closed its end (or sent something) by now.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The thread of this process blocked in accept4() (the service's accept
// loop), or 0.
pid_t thread_in_accept() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_accept4) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// How many times a thread has gone to sleep, read through an open
// /proc/self/task/<tid>/status (so it needs no new descriptor).
long sleeps(int status_fd) {
  char text[4096];
  const ssize_t n = ::pread(status_fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nvoluntary_ctxt_switches:");
  return at ? std::atol(at + std::strlen("\nvoluntary_ctxt_switches:")) : -1;
}

class CredentialServiceTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    auto ipc = credentials::credential_ipc();
    ASSERT_TRUE(ipc) << ipc.error();
    ipc_ = *ipc;
    write_config(Json{{"skillCredKeys", {"SERPER_API_KEY"}}, {"activeBusinessId", "biz-a"}});
    ASSERT_TRUE(store().set("skill_cred_SERPER_API_KEY", "serper-secret"));
    ASSERT_TRUE(store().set("skill_cred_business_biz-b_TWITTER_API_KEY", "tw-b"));
  }
  void TearDown() override {
    credentials::set_business_access(nullptr);
    CredentialsTest::TearDown();
  }
  std::string get(const std::string& target, const std::string& token_line) const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, token_line);
  }
  // A POST of `body` with its true length.
  std::string post_json(const std::string& body) const {
    return post(body, fmt::format("Content-Length: {}\r\n", body.size()));
  }
  std::string token_line() const { return "x-korv-credential-token: " + ipc_.token + "\r\n"; }
  std::string post(const std::string& body, const std::string& extra_headers) const {
    return fmt::format("POST /business-access HTTP/1.1\r\n{}{}\r\n{}", token_line(), extra_headers, body);
  }

  credentials::CredentialIpc ipc_;
};

TEST_F(CredentialServiceTest, PortAndTokenAreFixedForTheRun) {
  auto again = credentials::credential_ipc();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, ipc_.port);
  EXPECT_EQ(again->token, ipc_.token);
  ASSERT_EQ(ipc_.token.size(), 32u);
  EXPECT_EQ(ipc_.token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(CredentialServiceTest, ResponsesFollowTheFixedTemplate) {
  auto reply = round_trip(ipc_.port, "GET /nowhere HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: "
            "close\r\n\r\n{\"error\":\"not found\"}");
}

TEST_F(CredentialServiceTest, RoutesTokensAndKeys) {
  const std::string T = ipc_.token;
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"unknown path, no token", "GET /other HTTP/1.1\r\n\r\n", "404 Not Found", R"({"error":"not found"})"},
      {"lower-case method", get("/skill-cred?key=SERPER_API_KEY", token_line()).replace(0, 3, "get"),
       "404 Not Found", R"({"error":"not found"})"},
      {"no question mark", get("/skill-cred", token_line()), "404 Not Found", R"({"error":"not found"})"},
      {"GET to the POST route", get("/business-access", token_line()), "404 Not Found", R"({"error":"not found"})"},
      {"no token", get("/skill-cred?key=SERPER_API_KEY", ""), "403 Forbidden", R"({"error":"forbidden"})"},
      {"wrong token", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + std::string(32, '0') + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token without its first digit", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T.substr(1) + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token without its last digit", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T.substr(0, 31) + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token without a middle digit",
       get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T.substr(0, 16) + T.substr(17) + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token's first half", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T.substr(0, 16) + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token's first digit", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T.substr(0, 1) + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token with a digit more", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T + "0\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"token twice", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + T + T + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"empty token", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token:   \r\n"), "403 Forbidden",
       R"({"error":"forbidden"})"},
      {"space before the colon", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token : " + T + "\r\n"),
       "403 Forbidden", R"({"error":"forbidden"})"},
      {"header name in mixed case", get("/skill-cred?key=SERPER_API_KEY", "X-Korv-CREDENTIAL-Token:" + T + "  \r\n"),
       "200 OK", R"({"key":"SERPER_API_KEY","value":"serper-secret"})"},
      {"percent-encoded letter", get("/skill-cred?key=%53ERPER_API_KEY", token_line()), "200 OK",
       R"({"key":"SERPER_API_KEY","value":"serper-secret"})"},
      {"plus stays a plus", get("/skill-cred?key=SERPER+API_KEY", token_line()), "403 Forbidden",
       R"({"error":"unsupported key"})"},
      {"lower-case name", get("/skill-cred?key=serper_api_key", token_line()), "403 Forbidden",
       R"({"error":"unsupported key"})"},
      {"unlisted name", get("/skill-cred?key=OTHER_KEY", token_line()), "403 Forbidden", R"({"error":"unsupported key"})"},
      {"no key at all", get("/skill-cred?businessId=biz-b", token_line()), "403 Forbidden",
       R"({"error":"unsupported key"})"},
      {"business name without business", get("/skill-cred?key=TWITTER_API_KEY", token_line()), "200 OK",
       R"({"key":"TWITTER_API_KEY","value":""})"},
      {"business name with business", get("/skill-cred?key=TWITTER_API_KEY&businessId=biz-b", token_line()), "200 OK",
       R"({"key":"TWITTER_API_KEY","value":"tw-b"})"},
      {"first of two keys", get("/skill-cred?key=TWITTER_API_KEY&key=SERPER_API_KEY&businessId=biz-b", token_line()),
       "200 OK", R"({"key":"TWITTER_API_KEY","value":"tw-b"})"},
      {"head not UTF-8", get("/skill-cred?key=SERPER_API_KEY", token_line() + "X-Bad: \xff\r\n"), "400 Bad Request",
       R"({"error":"invalid request"})"},
  };
  // (A token of digits only has no upper case.)
  if (upper(T) != T)
    cases.push_back({"token in upper case", get("/skill-cred?key=SERPER_API_KEY", "x-korv-credential-token: " + upper(T) + "\r\n"),
                     "403 Forbidden", R"({"error":"forbidden"})"});
  for (const auto& c : cases) {
    auto reply = round_trip(ipc_.port, c.request);
    ASSERT_TRUE(reply.answered) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
}

TEST_F(CredentialServiceTest, ByteLimits) {
  auto head_of = [&](std::size_t total) {
    std::string start = "GET /skill-cred?key=SERPER_API_KEY HTTP/1.1\r\n" + token_line() + "X-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  std::string ok_body = R"({"businessIds":["b1","b_2"]})";
  std::string padded_body = R"({"businessIds":["b1"]})" + std::string(16384 - 22, ' ');
  struct Case {
    const char* what;
    std::string request;
    bool half_close;
    std::string status;
  };
  std::vector<Case> cases = {
      {"head of exactly 8192 bytes", head_of(8192), true, "200 OK"},
      {"head of 8193 bytes", head_of(8193), true, "413 Payload Too Large"},
      {"no end of head within 8192 bytes", "GET /skill-cred?key=A HTTP/1.1\r\nX: " + std::string(9000, 'a'), false,
       "413 Payload Too Large"},
      {"body of the stated length", post_json(ok_body), true, "200 OK"},
      {"body of 16384 bytes", post(padded_body, "content-length: 16384\r\n"), true, "200 OK"},
      {"length 16385, no body sent", post("", "Content-Length: 16385\r\n"), false, "413 Payload Too Large"},
      {"one byte more than stated", post(ok_body + " ", fmt::format("Content-Length: {}\r\n", ok_body.size())), true,
       "400 Bad Request"},
      {"body cut short", post(ok_body, fmt::format("Content-Length: {}\r\n", ok_body.size() + 5)), true,
       "400 Bad Request"},
      {"two lengths", post(ok_body, fmt::format("Content-Length: {0}\r\nContent-Length: {0}\r\n", ok_body.size())), true,
       "400 Bad Request"},
      {"no length", post(ok_body, ""), true, "400 Bad Request"},
      {"length not a number", post(ok_body, "Content-Length: 2x\r\n"), true, "400 Bad Request"},
      {"transfer encoding", post(ok_body, fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n", ok_body.size())),
       true, "400 Bad Request"},
      {"not a request record", post_json(R"({"ids":[]})"), true, "400 Bad Request"},
      {"ids not text", post_json(R"({"businessIds":[1]})"), true, "400 Bad Request"},
      {"ids given twice", post_json(R"({"businessIds":[],"businessIds":["b1"]})"), true,
       "400 Bad Request"},
      {"invalid business id", post_json(R"({"businessIds":["../x"]})"), true, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto reply = round_trip(ipc_.port, c.request, c.half_close);
    ASSERT_TRUE(reply.answered) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
  }
  auto reply = round_trip(ipc_.port, post_json(ok_body));
  EXPECT_EQ(reply.body, R"({"businesses":[{"allowed":false,"business":"b1"},{"allowed":false,"business":"b_2"}]})");
}

TEST_F(CredentialServiceTest, BusinessAccessAnswersAndRefusals) {
  std::string body = R"({"businessIds":["b1"],"extra":true})";
  auto request = post_json(body);
  struct Case {
    const char* what;
    Result<Json> decision;
    std::string status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"allowed", Json{{"businesses", {{{"business", "b1"}, {"allowed", true}}}}}, "200 OK",
       R"({"businesses":[{"allowed":true,"business":"b1"}]})"},
      {"team denial", fail("403: Sign in with the verified Team account for this saved connection"), "403 Forbidden",
       R"({"error":"forbidden"})"},
      {"malformed", fail("400: Invalid business access request"), "400 Bad Request", R"({"error":"invalid request"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    credentials::set_business_access([&](const std::vector<std::string>& ids) {
      seen = ids;
      return c.decision;
    });
    auto reply = round_trip(ipc_.port, request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_EQ(seen, std::vector<std::string>{"b1"}) << c.what;
  }
}

TEST_F(CredentialServiceTest, SlowAndIdleClientsStallNoOneAndLoseTheirConnectionAtTheDeadline) {
  const auto connected = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(connect_to(ipc_.port));
    ASSERT_GE(idle.back(), 0);
  }
  const int slow = connect_to(ipc_.port);
  ASSERT_GE(slow, 0);
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  // A valid request, one byte every 200 ms: never quiet for long, never done.
  const auto trickle_time = 200ms * static_cast<long>(request.size());
  auto trickle = std::async(std::launch::async, [&] {
    for (char ch : request) {
      if (::send(slow, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(100ms);

  // Served while the slow and idle ones are still held: nothing waited for
  // their deadline.
  auto valid = round_trip(ipc_.port, request);
  EXPECT_FALSE(closed_by_server(slow));
  for (int fd : idle) EXPECT_FALSE(closed_by_server(fd));
  EXPECT_EQ(valid.status, "200 OK");
  EXPECT_EQ(valid.body, R"({"key":"SERPER_API_KEY","value":"serper-secret"})");

  // Each connection has its deadline from accept for the whole request: the
  // trickle would have kept one with a deadline per read for all its length.
  auto dropped = read_reply(::dup(slow), trickle_time);
  const auto held = std::chrono::steady_clock::now() - connected;
  trickle.get();
  ::close(slow);
  EXPECT_FALSE(dropped.answered);
  EXPECT_GE(held, kRequestLimit - 500ms);
  EXPECT_LT(held, trickle_time / 2);
  // The idle ones, accepted before it, were closed at their deadline in the
  // same sweep or earlier: their end of stream is there already.
  for (int fd : idle) {
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_TRUE(read_reply(fd).raw.empty());
  }
}

TEST_F(CredentialServiceTest, IdleConnectionsHoldNothingAValidRequestNeeds) {
  // Anyone on the machine can open connections without the token.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_to(ipc_.port));
    ASSERT_GE(idle.back(), 0);
  }
  // Some of them send half a head and stop.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::send(idle[i], "GET /skill-cred?key=", 20, MSG_NOSIGNAL), 20);
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  // Served each time while every idle one is still held, and the best of
  // three rounds before the idle ones' deadline: nothing waited for them,
  // however busy the machine.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    auto valid = round_trip(ipc_.port, request);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(valid.body, R"({"key":"SERPER_API_KEY","value":"serper-secret"})");
    for (int fd : idle) EXPECT_FALSE(closed_by_server(fd)) << "round " << round;
  }
  EXPECT_LT(fastest, kRequestLimit);
  for (int fd : idle) ::close(fd);
}

TEST_F(CredentialServiceTest, PastTheCapTheOldestIdleConnectionIsDropped) {
  const auto first_connected = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 128; ++i) {
    idle.push_back(connect_to(ipc_.port));
    ASSERT_GE(idle.back(), 0);
  }
  // The service has taken all of them once a request after them is answered.
  EXPECT_EQ(round_trip(ipc_.port, "GET /x HTTP/1.1\r\n\r\n").status, "404 Not Found");
  // Room for one more is made by dropping the oldest: its end of stream comes
  // before its deadline, which would close it no sooner than this.
  const int newest = connect_to(ipc_.port);
  ASSERT_GE(newest, 0);
  auto oldest = read_reply(idle.front(), 2 * kRequestLimit);
  EXPECT_FALSE(oldest.answered);
  EXPECT_LT(std::chrono::steady_clock::now(), first_connected + kRequestLimit);
  // The new one is served.
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  ASSERT_EQ(::send(newest, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_reply(newest).status, "200 OK");
  for (std::size_t i = 1; i < idle.size(); ++i) ::close(idle[i]);
}

TEST_F(CredentialServiceTest, PastTheCapAConnectionThatSentNothingGoesBeforeOneThatSentPartOfItsRequest) {
  const auto first_connected = std::chrono::steady_clock::now();
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  const std::size_t half = request.size() / 2;
  // The oldest connection has sent half its request; the cap is filled with
  // silent ones after it.
  const int partial = connect_to(ipc_.port);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  std::vector<int> idle;
  for (int i = 0; i < 127; ++i) {
    idle.push_back(connect_to(ipc_.port));
    ASSERT_GE(idle.back(), 0);
  }
  // One past the cap: the oldest silent one makes room, well before any
  // deadline would have closed it.
  const int newest = connect_to(ipc_.port);
  ASSERT_GE(newest, 0);
  auto dropped = read_reply(idle.front(), 2 * kRequestLimit);
  EXPECT_FALSE(dropped.answered);
  EXPECT_LT(std::chrono::steady_clock::now(), first_connected + kRequestLimit) << "no silent connection was dropped";
  // The older, partly sent one is still held, and served once the rest comes.
  const std::string rest = request.substr(half);
  EXPECT_EQ(::send(partial, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  auto served = read_reply(partial);
  EXPECT_EQ(served.status, "200 OK") << "the partly sent connection was dropped";
  EXPECT_EQ(served.body, R"({"key":"SERPER_API_KEY","value":"serper-secret"})");
  ::close(newest);
  for (std::size_t i = 1; i < idle.size(); ++i) ::close(idle[i]);
}

// Another user of the machine connects as fast as it can, `max` times (or as
// many as it can within `seconds`), holding its `hold` newest connections open
// (silent) and resetting older ones; it prints how many connections it made.
constexpr std::string_view kConnectionBurst = R"(
use strict; use Socket;
my ($port, $max, $seconds, $hold) = @ARGV;
$SIG{ALRM} = sub { $max = 0 };
alarm $seconds;
my $to = pack_sockaddr_in($port, inet_aton("127.0.0.1"));
my $reset = pack("ii", 1, 0);
my @held; my $made = 0;
while ($made < $max) {
  socket(my $s, PF_INET, SOCK_STREAM, 0) or last;
  setsockopt($s, SOL_SOCKET, SO_LINGER, $reset);
  connect($s, $to) or next;
  ++$made; push @held, $s;
  close(shift @held) if @held > $hold;
}
print "$made\n";
)";

TEST_F(CredentialServiceTest, ABurstOfConnectionsFromAnotherUserDropsNoValidRequest) {
  // A fixed number, so that the work is the same however busy the machine
  // is: a loaded one takes longer over it, and no fewer connections come.
  constexpr int kBurst = 20000;
  process::SpawnOptions burst{.program = "setpriv",
                              .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "perl", "-e",
                                       std::string(kConnectionBurst), std::to_string(ipc_.port),
                                       std::to_string(kBurst), "20", "256"}};
  // Valid requests, one after another on a few threads, for as long as the
  // burst lasts.
  std::atomic<bool> burst_over{false};
  std::mutex replies_mutex;
  std::vector<RawReply> replies;
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!burst_over.load()) {
        auto reply = round_trip(ipc_.port, request);
        std::lock_guard lock(replies_mutex);
        replies.push_back(std::move(reply));
      }
    });
  }
  auto ran = process::run(burst, std::chrono::steady_clock::now() + kBusyMachineWait);
  burst_over = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->status.success()) << ran->status.describe() << ": " << ran->err;
  EXPECT_EQ(std::atoi(ran->out.c_str()), kBurst) << "the burst was cut short";
  std::size_t unanswered = 0;
  for (const auto& reply : replies)
    if (reply.status != "200 OK" || reply.body != R"({"key":"SERPER_API_KEY","value":"serper-secret"})") ++unanswered;
  EXPECT_EQ(unanswered, 0u) << "of " << replies.size() << " valid requests during " << ran->out << " connections";
}

// Another user of the machine opens `count` connections, sending `request`
// on each; then it holds them until its standard input ends ("hold"), or
// prints every reply it got to the end of each stream ("read").
constexpr std::string_view kOtherUserConnections = R"(
use strict; use Socket;
$SIG{PIPE} = "IGNORE"; $| = 1;
my ($port, $count, $request, $then) = @ARGV;
my $to = pack_sockaddr_in($port, inet_aton("127.0.0.1"));
my @made;
for (1 .. $count) {
  socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
  # The service may refuse (reset) the connection before this process runs
  # again to see its connect end: a refused connection counts as made.
  connect($s, $to) or $!{ECONNRESET} or die "connect: $!";
  send($s, $request, 0);
  push @made, $s;
}
print "connected ", scalar(@made), "\n";
if ($then eq "hold") { my $end = <STDIN>; exit 0 }
for my $s (@made) {
  my $reply = "";
  while (sysread($s, my $piece, 4096)) { $reply .= $piece }
  print "reply [$reply]\n";
}
)";

process::SpawnOptions other_user_connections(std::uint16_t port, int count, const std::string& request,
                                             const char* then) {
  return {.program = "setpriv",
          .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "perl", "-e",
                   std::string(kOtherUserConnections), std::to_string(port), std::to_string(count), request, then},
          .stdin_mode = process::Stdio::Pipe,
          .stderr_mode = process::Stdio::Inherit};
}

TEST_F(CredentialServiceTest, AnotherUsersConnectionGetsNoAnswerEvenWithTheToken) {
  // The token reaches only our children; should it leak, it still serves no
  // one else.
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  auto ran = process::run(other_user_connections(ipc_.port, 1, request, "read"),
                          std::chrono::steady_clock::now() + kBusyMachineWait);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->status.describe();
  EXPECT_EQ(ran->out, "connected 1\nreply []\n");
  // Ours is served as ever.
  EXPECT_EQ(round_trip(ipc_.port, request).status, "200 OK");
}

// Who a connection's peer is, as the look-up finds it: only this user's is
// served. A peer whose user cannot be found (its socket gone from the
// kernel's lists, a table that could not be read) counts as another user's.
TEST_F(CredentialServiceTest, OnlyAPeerFoundToBeThisUserIsServed) {
  struct Seen {
    std::mutex mutex;
    std::optional<uid_t> answer;
    std::vector<std::uint16_t> peer_ports;
  };
  static Seen seen;  // the instance's threads outlive the test
  static const auto instance = credentials::testing::start_credential_service(
      [](std::span<const net::AcceptedConnection> connections) {
        std::lock_guard lock(seen.mutex);
        for (const auto& c : connections) seen.peer_ports.push_back(ntohs(c.peer.sin_port));
        return std::vector<std::optional<uid_t>>(connections.size(), seen.answer);
      });
  ASSERT_TRUE(instance) << instance.error();
  const std::string request = get("/skill-cred?key=SERPER_API_KEY",
                                  "x-korv-credential-token: " + instance->token + "\r\n");

  struct Row {
    const char* peer;
    std::optional<uid_t> uid;
    bool served;
  };
  const Row rows[] = {
      {"user not found", std::nullopt, false},
      {"another user", ::geteuid() + 1, false},
      {"this user", ::geteuid(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.peer);
    {
      std::lock_guard lock(seen.mutex);
      seen.answer = row.uid;
      seen.peer_ports.clear();
    }
    const int fd = connect_to(instance->port);
    ASSERT_GE(fd, 0);
    sockaddr_in ours{};
    socklen_t size = sizeof ours;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size), 0);
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (row.served) {
      ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
    } else {
      // A refused connection may be closed before the request is sent.
      ASSERT_TRUE(sent == static_cast<ssize_t>(request.size()) || errno == EPIPE || errno == ECONNRESET)
          << std::strerror(errno);
    }
    // Closed by the service (or answered), not left to the read's wait.
    EXPECT_TRUE(wait_until([&] { return closed_by_server(fd); }));
    const auto reply = read_reply(fd);
    if (row.served) {
      EXPECT_EQ(reply.status, "200 OK") << reply.raw;
      EXPECT_EQ(reply.body, R"({"key":"SERPER_API_KEY","value":"serper-secret"})");
    } else {
      EXPECT_EQ(reply.raw, "") << "closed unanswered";
    }
    // The look-up was asked about this very connection.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.peer_ports, std::vector<std::uint16_t>{ntohs(ours.sin_port)});
  }
}

TEST_F(CredentialServiceTest, AnotherUsersHalfSentRequestsLeaveEveryRequestOfOursAnswered) {
  const std::string request = get("/skill-cred?key=SERPER_API_KEY", token_line());
  auto spawned = process::spawn(other_user_connections(ipc_.port, 300, request.substr(0, request.size() / 2), "hold"));
  ASSERT_TRUE(spawned) << spawned.error();
  auto other = *spawned;
  process::LineReader lines(other->take_stdout());
  auto connected = lines.next_line();
  ASSERT_TRUE(connected && *connected) << "the other user's connections were not made";
  EXPECT_EQ(**connected, "connected 300");

  // Ours pause between connect and send, as a busy Node event loop does.
  std::mutex replies_mutex;
  std::vector<RawReply> replies;
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        RawReply reply;
        if (int fd = connect_to(ipc_.port); fd >= 0) {
          std::this_thread::sleep_for(20ms);
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
            reply = read_reply(fd);
          else
            ::close(fd);
        }
        std::lock_guard lock(replies_mutex);
        replies.push_back(std::move(reply));
      }
    });
  }
  for (auto& t : clients) t.join();
  other->close_stdin();
  auto ended = other->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->success()) << ended->describe();
  std::size_t unanswered = 0;
  for (const auto& reply : replies)
    if (reply.status != "200 OK" || reply.body != R"({"key":"SERPER_API_KEY","value":"serper-secret"})") ++unanswered;
  EXPECT_EQ(unanswered, 0u) << "of " << replies.size() << " valid requests";
}

TEST_F(CredentialServiceTest, KeepsListeningThroughDescriptorExhaustion) {
  // Linux reserves the new descriptor when accept() is called, so the service
  // meets the limit on the accept that follows the connection it takes while
  // the limit is below every free slot: that accept fails (EMFILE) while
  // another client waits in the queue; once the limit is back the waiting
  // client must still be answered.
  for (int fd = 0; fd < 3; ++fd) ASSERT_NE(::fcntl(fd, F_GETFD), -1) << "standard stream " << fd << " closed";
  // Made while descriptors are free.
  int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(waiting, 0);
  // The service waits in accept(), its descriptor reserved.
  pid_t acceptor = 0;
  ASSERT_TRUE(wait_until([&] { return (acceptor = thread_in_accept()) != 0; }));
  const int acceptor_status =
      ::open(("/proc/self/task/" + std::to_string(acceptor) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(acceptor_status, 0);

  // Everything the test reads of its fixture is read before the limit: the
  // sanitizers' own checks need descriptors too. The undefined-behaviour
  // checker probes memory through a pipe the first time it meets a
  // polymorphic type, so the service answers once while descriptors are
  // free, and the answer under the limit takes a path already checked.
  std::string request = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(round_trip(ipc_.port, request).status, "404 Not Found");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ipc_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit none_free = original;
  none_free.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_free), 0);
  auto send_request = [&](int fd) {
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  };
  bool first_sent = send_request(first);
  ::shutdown(first, SHUT_WR);
  auto first_reply = read_reply(first);
  bool queued = send_request(waiting);
  // Each failed accept is followed by a sleep: two more sleeps mean an
  // accept was tried (and failed) while the client waited.
  const long slept = sleeps(acceptor_status);
  const bool tried_while_full = wait_until([&] { return sleeps(acceptor_status) >= slept + 2; });
  bool answered_while_full = closed_by_server(waiting);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ::close(acceptor_status);

  ASSERT_TRUE(queued && first_sent);
  EXPECT_EQ(first_reply.status, "404 Not Found");
  EXPECT_GE(slept, 0);
  EXPECT_TRUE(tried_while_full);
  EXPECT_FALSE(answered_while_full);
  EXPECT_EQ(read_reply(waiting, kBusyMachineWait).status, "404 Not Found");
  EXPECT_EQ(round_trip(ipc_.port, request).status, "404 Not Found");
}

TEST(QueryParam, DecodingRules) {
  struct Case {
    std::string target;
    std::string name;
    std::optional<std::string> value;
  };
  for (const auto& c : std::vector<Case>{
           {"/skill-cred?key=A%42C", "key", "ABC"},
           {"/skill-cred?key=a+b", "key", "a+b"},
           {"/skill-cred?key=100%", "key", "100%"},
           {"/skill-cred?key=%4", "key", "%4"},
           {"/skill-cred?key=%zz1", "key", "%zz1"},
           {"/skill-cred?key", "key", ""},
           {"/skill-cred?key=1&key=2", "key", "1"},
           {"/skill-cred?keys=1&key=2", "key", "2"},
           {"/skill-cred?key=%FF", "key", std::nullopt},
           {"/skill-cred?key=%C3%A9", "key", "\xC3\xA9"},
           {"/skill-cred?other=1", "key", std::nullopt},
           {"/skill-cred", "key", std::nullopt},
           {"/skill-cred?a=1?key=2", "key", std::nullopt},
       }) {
    EXPECT_EQ(credentials::query_param(c.target, c.name), c.value) << c.target;
  }
}

}  // namespace
}  // namespace korv::test
