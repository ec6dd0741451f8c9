#include "credentials/access_token.hpp"

#include <nlohmann/json.hpp>

#include "credentials/customer_account_boundary.hpp"
#include "core/unicode_space.hpp"
#include "platform/crypto.hpp"

namespace korv::credentials {

namespace {

bool is_account_id_form(std::string_view sub) {
  if (sub.size() != 36) return false;
  for (char c : sub) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<AccessTokenClaims> read_access_token_claims(std::string_view token) {
  using customer_account_boundary::denied;
  if (token.empty() || token.size() > 8192) return denied();
  auto space = unicode::contains_unicode_space(token);
  if (!space || *space) return denied();

  auto first = token.find('.');
  if (first == std::string_view::npos) return denied();
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return denied();

  auto payload = crypto::base64url_decode(token.substr(first + 1, second - first - 1), crypto::Padding::Forbidden);
  if (!payload) return denied();
  auto claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) return denied();

  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_unsigned()) return denied();
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || !is_account_id_form(sub->get_ref<const std::string&>())) {
    return denied();
  }
  return AccessTokenClaims{sub->get<std::string>(), exp->get<std::uint64_t>()};
}

}  // namespace korv::credentials
