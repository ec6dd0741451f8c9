#include "credentials/oauth_credential_chunks.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "credentials/oauth_credential_store.hpp"
#include "platform/crypto.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::credentials {

namespace {

constexpr std::string_view kMarker = "#korv-pieces:";
constexpr std::size_t kLegacyContinuations = 99;

std::string base_entry(std::string_view provider) { return "oauth_credentials_" + std::string(provider); }

std::string legacy_entry(std::string_view provider, std::size_t k) {
  return fmt::format("oauth_credentials_{}_{}", provider, k);
}

std::string set_entry(std::string_view provider, std::string_view set, std::size_t k) {
  return fmt::format("oauth_credentials_{}_{}_{}", provider, set, k);
}

// What the base entry says about where the rest of the text lives.
struct Layout {
  bool legacy = true;       // older form (or nothing stored)
  std::string set;          // current form: the piece set
  std::size_t count = 0;    // current form: continuation pieces
  std::string first_piece;  // the text in the base entry
  bool damaged = false;     // a marker that cannot be read
  bool empty = false;       // no base entry at all
};

std::optional<Layout> parse_base(std::string_view value) {
  Layout layout;
  if (!value.starts_with(kMarker)) {
    layout.first_piece = std::string(value);
    return layout;
  }
  layout.legacy = false;
  auto rest = value.substr(kMarker.size());
  auto colon = rest.find(':');
  auto newline = rest.find('\n');
  if (colon == std::string_view::npos || newline == std::string_view::npos || colon > newline) {
    layout.damaged = true;
    return layout;
  }
  layout.set = std::string(rest.substr(0, colon));
  auto digits = rest.substr(colon + 1, newline - colon - 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), layout.count);
  bool set_ok = !layout.set.empty() && layout.set.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      layout.count >= kMaxCredentialPieces || !set_ok) {
    layout.damaged = true;
    return layout;
  }
  layout.first_piece = std::string(rest.substr(newline + 1));
  return layout;
}

// The base entry's layout, or the store's error.
Result<Layout> read_layout(std::string_view provider) {
  auto base = secrets::store().get(base_entry(provider));
  if (!base) return fail(std::move(base.error()));
  if (!base->has_value()) return Layout{.empty = true};
  return *parse_base(**base);
}

// A continuation's text, nullopt once the sequence ends.
std::optional<std::string> read_piece(const std::string& entry) {
  auto value = secrets::store().get(entry);
  if (!value || !value->has_value() || (*value)->empty()) return std::nullopt;
  return **value;
}

// The continuation entries that belong to a layout.
std::vector<std::string> continuation_entries(std::string_view provider, const Layout& layout) {
  std::vector<std::string> names;
  if (layout.empty) {
    // Without a base entry nothing after it is ever read.
  } else if (layout.legacy) {
    for (std::size_t k = 1; k <= kLegacyContinuations; ++k) names.push_back(legacy_entry(provider, k));
  } else if (!layout.damaged) {
    for (std::size_t k = 1; k <= layout.count; ++k) names.push_back(set_entry(provider, layout.set, k));
  }
  return names;
}

void remove_quietly(const std::vector<std::string>& names) {
  for (const auto& name : names) (void)secrets::store().remove(name);
}

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Whether an entry is a continuation piece of the provider in either form:
// "{base}_{k}" or "{base}_{set}_{k}" (a set being the 16 hex digits a save
// draws). The set named `keep` is not.
bool is_piece_of(std::string_view provider, std::string_view entry, std::string_view keep) {
  const std::string prefix = base_entry(provider) + "_";
  if (!entry.starts_with(prefix)) return false;
  auto rest = entry.substr(prefix.size());
  constexpr std::string_view kDigits = "0123456789";
  if (all_of(rest, kDigits)) return true;
  constexpr std::size_t kSetDigits = 16;
  if (rest.size() < kSetDigits + 2 || rest[kSetDigits] != '_') return false;
  auto set = rest.substr(0, kSetDigits);
  return all_of(set, "0123456789abcdef") && all_of(rest.substr(kSetDigits + 1), kDigits) && set != keep;
}

// Removes every continuation piece of the provider but those of the set
// `keep`, also pieces that an earlier failure left unreferenced. A store that
// cannot list its entries loses only the pieces `layout` names.
void remove_pieces_except(std::string_view provider, std::string_view keep, const Layout& layout) {
  auto listed = secrets::store().accounts_with_prefix(base_entry(provider) + "_");
  if (!listed) {
    remove_quietly(continuation_entries(provider, layout));
    return;
  }
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (is_piece_of(provider, name, keep)) names.push_back(std::move(name));
  }
  remove_quietly(names);
}

}  // namespace

std::vector<std::string_view> split_credential_pieces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t take = std::min(limit, text.size());
    while (take < text.size() && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
    if (take == 0) take = std::min(limit, text.size());  // no boundary within the limit: not UTF-8
    pieces.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return pieces;
}

std::string read_credential_pieces(std::string_view provider) {
  auto layout = read_layout(provider);
  if (!layout || layout->damaged || layout->first_piece.empty()) return "";
  std::string text = layout->first_piece;
  for (const auto& entry : continuation_entries(provider, *layout)) {
    auto piece = read_piece(entry);
    if (!piece) break;
    text += *piece;
  }
  return text;
}

Status write_credential_pieces(std::string_view provider, std::string_view text) {
  if (auto storable = check_storable_credentials(text); !storable) return storable;
  auto pieces = split_credential_pieces(text, kCredentialPieceBytes);
  // Without the old layout its pieces could never be found again.
  auto old_layout = read_layout(provider);
  if (!old_layout) return fail("Failed to save OAuth credentials: {}", old_layout.error());

  std::string set;
  do {
    auto fresh = crypto::random_hex(8);
    if (!fresh) return fail(std::string(kSecureVerificationUnavailable));
    set = *fresh;
  } while (!old_layout->legacy && old_layout->set == set);

  std::vector<std::string> written;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    auto name = set_entry(provider, set, k);
    if (auto stored = secrets::store().set(name, pieces[k]); !stored) {
      remove_quietly(written);
      return fail("Failed to save OAuth credential chunk {}: {}", k, stored.error());
    }
    written.push_back(std::move(name));
  }
  std::string base = fmt::format("{}{}:{}\n{}", kMarker, set, pieces.size() - 1, pieces.front());
  if (auto stored = secrets::store().set(base_entry(provider), base); !stored) {
    remove_quietly(written);
    return fail("Failed to save OAuth credentials: {}", stored.error());
  }
  // The old pieces are no longer referenced by anything.
  remove_pieces_except(provider, set, *old_layout);
  return {};
}

Status delete_credential_pieces(std::string_view provider) {
  auto old_layout = read_layout(provider);
  if (!old_layout) return fail("Failed to delete OAuth credentials: {}", old_layout.error());
  if (auto removed = secrets::store().remove(base_entry(provider)); !removed) {
    return fail("Failed to delete OAuth credentials: {}", removed.error());
  }
  remove_pieces_except(provider, "", *old_layout);
  return {};
}

}  // namespace korv::credentials
