#include "credentials/signup_attribution.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/loopback_listeners.hpp"
#include "core/process/unique_fd.hpp"
#include "core/socket_send.hpp"
#include "core/utf8_text.hpp"
#include "platform/crypto.hpp"
#include "platform/opener.hpp"

namespace korv::signup_attribution {
namespace {

constexpr std::size_t HEADER_LIMIT = 12'288;
constexpr std::size_t READ_CHUNK = 1'024;
constexpr std::size_t PAYLOAD_LIMIT = 8'192;
constexpr std::int64_t MAX_AGE_MS = 2'592'000'000;  // 30 days
constexpr std::size_t SOURCE_KEY_LIMIT = 200;
constexpr std::array<const char*, 5> SOURCE_KEYS = {"tracking_slug", "utm_source", "utm_medium", "utm_campaign",
                                                    "utm_content"};
constexpr std::string_view OK_BODY =
    "Download source checked. Return to Korvane to finish creating your account. You can close this tab.";
constexpr std::string_view BAD_BODY = "This download connection is invalid or has expired.";

std::string os_error() { return std::strerror(errno); }

bool acceptable_source_value(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > SOURCE_KEY_LIMIT) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result for a request, or nullopt for a bad one.
std::optional<Json> evaluate(std::string_view raw, std::string_view state, std::int64_t now_ms) {
  std::string text = utf8::utf8_lossy(raw);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r') && text.size() > line.size()) line.remove_suffix(1);

  auto words = utf8::split_whitespace(line);
  if (words.empty() || words[0] != "GET") return std::nullopt;
  std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  std::string prefix = fmt::format("/signup-source/{}?data=", state);
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string_view encoded = target.substr(prefix.size());
  if (encoded.size() > PAYLOAD_LIMIT) return std::nullopt;

  std::string decoded = percent_decode(encoded);
  if (!utf8::is_valid_utf8(decoded)) return std::nullopt;
  auto payload = json::parse(decoded, json::ReadOptions{.positions = false});
  if (!payload || !payload->is_object()) return std::nullopt;
  auto captured = payload->find("korv_captured_at");
  if (captured == payload->end() || !captured->is_string()) return std::nullopt;
  auto captured_ms = parse_rfc3339_millis(captured->get_ref<const std::string&>());
  if (!captured_ms) return std::nullopt;

  std::int64_t age = now_ms - *captured_ms;
  if (age < 0 || age > MAX_AGE_MS) return Json{{"status", "expired"}};

  Json result = Json::object();
  for (const char* key : SOURCE_KEYS) {
    auto it = payload->find(key);
    if (it != payload->end() && acceptable_source_value(*it)) result[key] = *it;
  }
  result["status"] = result.empty() ? "no_source" : "received";
  result["captured_at"] = *captured_ms;
  return result;
}

std::string read_request(int fd) {
  std::string gathered;
  char buf[READ_CHUNK];
  while (gathered.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, failure or the read time-out
    gathered.append(buf, static_cast<std::size_t>(n));
    if (gathered.size() >= HEADER_LIMIT) break;
  }
  return gathered;
}

std::string http_answer(bool ok) {
  std::string_view body = ok ? OK_BODY : BAD_BODY;
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      ok ? "200 OK" : "400 Bad Request", body.size(), body);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  auto y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2), h = s.substr(11, 2), mi = s.substr(14, 2),
       sec = s.substr(17, 2);
  for (auto part : {y, mo, d, h, mi, sec})
    if (!all_digits(part)) return std::nullopt;
  int year = number(y), month = number(mo), day = number(d), hour = number(h), minute = number(mi),
      second = number(sec);
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return std::nullopt;
  int month_days = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    auto frac = s.substr(start, i - start);
    for (std::size_t k = 0; k < 3; ++k) millis = millis * 10 + (k < frac.size() ? frac[k] - '0' : 0);
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto off = s.substr(i + 1);
    if (off.size() != 5 || off[2] != ':' || !all_digits(off.substr(0, 2)) || !all_digits(off.substr(3, 2)))
      return std::nullopt;
    int oh = number(off.substr(0, 2)), om = number(off.substr(3, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i = s.size();
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return secs * 1000 + millis;
}

Result<Json> receive(const HandoffOptions& options) {
  process::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0)
    return fail("Could not connect download source");
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error());
  unsigned port = ntohs(addr.sin_port);
  // The state travels in the opener's command line, which every local user
  // can read: only the owner's browser may answer with it.
  const net::LoopbackPeerUids peer_uids(addr);
  if (peer_uids.unusable()) return fail("Could not connect download source");

  auto state = crypto::random_hex(32);
  if (!state) return fail("Could not create source handoff");
  std::string page = fmt::format("{}/connect-download.html#port={}&state={}", options.site, port, *state);
  if (!opener::open_with_desktop(page)) return fail("Could not open your download browser");

  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= options.wait) return Json{{"status", "unavailable"}};
    process::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      std::this_thread::sleep_for(options.poll);
      continue;
    }
    if (peer_uids.peer_of(conn.get()) != ::geteuid()) {
      net::reset_connection(conn.release());
      continue;
    }
    set_timeouts(conn.get(), options.io_timeout);
    auto raw = read_request(conn.get());
    auto result = evaluate(raw, *state, options.now_ms ? options.now_ms() : now_millis());
    (void)send_all(conn.get(), http_answer(result.has_value()));
    if (result) return std::move(*result);
    std::this_thread::sleep_for(options.poll);
  }
}

Result<Json> receive() { return receive(HandoffOptions{}); }

}  // namespace korv::signup_attribution
