// The URL parser against any bytes, alone and against a base of each kind.
// Properties:
//  - a failure is one of the parser's eight texts;
//  - a serialization reads back as itself, with the same parts;
//  - a special URL always has a host, and its path starts with "/".
#include <set>
#include <string>

#include "core/url/url.hpp"
#include "targets.hpp"

namespace korv::fuzz {
namespace {

const std::set<std::string> kFailures = {
    "empty host",          "invalid international domain name", "invalid port number",
    "invalid IPv4 address", "invalid IPv6 address",             "invalid domain character",
    "relative URL without a base", "URLs more than 4 GB are not supported",
};

void check_result(const Result<url::Url>& got) {
  if (!got) {
    check(kFailures.contains(got.error()), "a failure text outside the eight");
    return;
  }
  const std::string href = got->href();
  auto again = url::parse(href);
  check(again.has_value(), "a serialization that does not parse");
  check(again->href() == href, "a serialization that does not read back as itself");
  check(again->host == got->host && again->path == got->path && again->query == got->query &&
            again->fragment == got->fragment && again->port == got->port,
        "parts that change when read back");
  if (got->special()) {
    check(got->host.has_value(), "a special URL without a host");
    check(got->path.starts_with("/"), "a special URL whose path does not start with /");
  }
}

}  // namespace

void url(std::string_view input) {
  check_result(url::parse(input));
  for (const char* base : {"https://user:pw@example.com:8443/a/b/c?q#f", "file:///C:/a/b", "foo://h/a/b", "foo:/a/b",
                           "about:blank"}) {
    auto b = url::parse(base);
    check(b.has_value(), "a base that does not parse");
    check_result(url::parse(input, *b));
  }
}

}  // namespace korv::fuzz
