#include "core/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include <unicode/uidna.h>

#include <fmt/format.h>

namespace korv::url {
namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kIdna = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Percent-encode sets, as membership tests on one byte (every byte of a
// multi-byte UTF-8 sequence is above 0x7E, so it is in each set).
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// ---- IPv4 ------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0…") or hex ("0x…"); values
// beyond 32 bits saturate (they are refused anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) {
      d = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      d = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return fail(std::string(kInvalidIpv4));
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
  }
  std::uint64_t last = numbers[parts.size() - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return fail(std::string(kInvalidIpv4));
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6 ------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  auto bad = [] { return fail(std::string(kInvalidIpv6)); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return bad();
          } else {
            *v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts -----------------------------------------------------------------

// Without the hyphen rules a label still must not begin with "xn--" once its
// ACE form is decoded ("xn--xn---3ra" is "xn--ü"); ICU files that under the
// hyphen finding that URLs ignore, so each ACE label of the result is
// decoded again here.
bool ace_labels_decode_to_unicode(const UIDNA* idna, std::string_view ascii) {
  for (std::size_t at = 0; at <= ascii.size();) {
    std::size_t dot = ascii.find('.', at);
    if (dot == std::string_view::npos) dot = ascii.size();
    const std::string_view label = ascii.substr(at, dot - at);
    at = dot + 1;
    if (!label.starts_with("xn--")) continue;
    // Each code point of the decoded label takes at least one byte of the
    // ACE form and at most four bytes of UTF-8.
    std::string decoded(label.size() * 4, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
                                               static_cast<int32_t>(decoded.size()), &info, &status);
    if (U_FAILURE(status)) return false;
    if (std::string_view(decoded.data(), static_cast<std::size_t>(n)).starts_with("xn--")) return false;
  }
  return true;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = [] {
    UErrorCode s = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &s);
  }();
  if (idna == nullptr) return fail(std::string(kIdna));
  // Length and hyphen rules are off for URLs (VerifyDnsLength and
  // CheckHyphens false), so those findings do not count.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return fail(std::string(kIdna));
  std::string out(domain.size() * 2 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail(std::string(kIdna));
    out.resize(static_cast<std::size_t>(n));
    if (!ace_labels_decode_to_unicode(idna, out)) return fail(std::string(kIdna));
    return out;
  }
  return fail(std::string(kIdna));
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host_char(c)) return fail(std::string(kInvalidDomainChar));
      append_encoded(out, c, in_c0_control_set);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(std::string(kEmptyHost));
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return fail(std::string(kInvalidDomainChar));
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- The parser --------------------------------------------------------------

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// A URL while it is parsed: the path as its list of segments.
struct Work {
  Url url;
  std::vector<std::string> segments;

  bool special() const { return is_special_scheme(url.scheme); }
  void shorten_path() {
    if (url.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }
};

Work from_url(const Url& u) {
  Work w{u, {}};
  if (!u.opaque_path && !u.path.empty()) {
    std::string_view rest = std::string_view(u.path).substr(1);
    for (;;) {
      auto slash = rest.find('/');
      w.segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return w;
}

// Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

Result<Url> run(std::string_view raw, const Url* base_url) {
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(kOverflow));
  const std::string s = clean_input(raw);
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  std::optional<Work> base;
  if (base_url) base = from_url(*base_url);

  Work w;
  Url& url = w.url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false, port_digits = false;
  std::uint32_t port_value = 0;
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? static_cast<unsigned char>(s[i]) : kEof; };
  auto remaining_starts_with = [&](char ch) { return at(p + 1) == ch; };
  auto remaining = [&] { return std::string_view(s).substr(static_cast<std::size_t>(std::min(p, n))); };
  auto to_query = [&] {
    url.query = "";
    state = State::Query;
  };
  auto to_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };
  auto inherit_authority = [&] {
    url.username = base->url.username;
    url.password = base->url.password;
    url.host = base->url.host;
    url.port = base->url.port;
  };

  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (w.special() && base && base->url.scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (w.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->url.opaque_path && c != '#')) return fail(std::string(kNoBase));
        if (base->url.opaque_path && c == '#') {
          url.scheme = base->url.scheme;
          url.path = base->url.path;
          url.opaque_path = true;
          url.query = base->url.query;
          to_fragment();
        } else if (base->url.scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->url.scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (w.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          inherit_authority();
          w.segments = base->segments;
          url.query = base->url.query;
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          } else if (c != kEof) {
            url.query.reset();
            w.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (w.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          inherit_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (w.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(std::string(kEmptyHost));
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(std::string(kEmptyHost));
          auto host = parse_host(buffer, w.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (w.special() && c == '\\')) {
          --p;
          if (w.special() && buffer.empty()) return fail(std::string(kEmptyHost));
          auto host = parse_host(buffer, w.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 100'000);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (w.special() && c == '\\')) {
          if (port_digits) {
            if (port_value > 65535) return fail(std::string(kInvalidPort));
            if (default_port(url.scheme) == port_value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port_value);
            }
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(std::string(kInvalidPort));
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->url.scheme == "file") {
          url.host = base->url.host;
          w.segments = base->segments;
          url.query = base->url.query;
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(remaining())) {
              w.shorten_path();
            } else {
              w.segments.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->url.scheme == "file") {
            url.host = base->url.host;
            if (!starts_with_windows_drive_letter(remaining()) && !base->segments.empty() &&
                is_normalized_windows_drive_letter(base->segments[0])) {
              w.segments.push_back(base->segments[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer stays: the path state takes it as the drive letter.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (w.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          to_query();
        } else if (c == '#') {
          to_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (w.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (w.special() && c == '\\');
          if (is_double_dot(buffer)) {
            w.shorten_path();
            if (!slash) w.segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            w.segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && w.segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            w.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          to_query();
        } else if (c == '#') {
          to_fragment();
        } else if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // An opaque path never ends in a bare space, so it reads back the
          // same once its query or fragment is gone.
          url.path += "%20";
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#') {
          to_fragment();
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c), w.special() ? in_special_query_set : in_query_set);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    if (p >= n) break;
  }

  if (!url.opaque_path) {
    url.path.clear();
    for (const auto& segment : w.segments) {
      url.path += '/';
      url.path += segment;
    }
  }
  return std::move(url);
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this the first empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<Url> parse(std::string_view input) { return run(input, nullptr); }

Result<Url> parse(std::string_view input, const Url& base) { return run(input, &base); }

}  // namespace korv::url
