#pragma once
// URL parsing and serialisation after the WHATWG URL Standard: the special
// schemes (http, https, ws, wss, ftp, file) with their default ports, opaque
// paths of the other schemes, domain names to ASCII by UTS #46, IPv4 and
// IPv6 hosts, percent-encoding, dot segments and relative references.
// Whatever reaches the network or a web view goes through href(), never the
// text as received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::url {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username, password;       // percent-encoded as serialized
  std::optional<std::string> host;      // ASCII domain (after IDNA), dotted IPv4, "[v6]"; may be empty (file:)
  std::optional<std::uint16_t> port;    // absent when none or the scheme's default
  std::string path;                     // serialized path ("/a/b"), or the opaque path text
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  // The path is one opaque text ("about:blank", "mailto:x") rather than segments.
  bool opaque_path = false;

  bool special() const;
  // The WHATWG serialization.
  std::string href() const;
};

// The default port of a special scheme ("http" → 80); none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. On failure the error text is exactly one of:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input);
// The same, resolving a relative reference (a Location header) against base.
Result<Url> parse(std::string_view input, const Url& base);

}  // namespace korv::url
