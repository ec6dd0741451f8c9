#pragma once
// How one provider's OAuth credentials text is laid out in the secret store.
//
// Current form: the base entry "oauth_credentials_{provider}" holds
// "#korv-pieces:{set}:{count}\n" and the first piece; the other pieces live in
// "oauth_credentials_{provider}_{set}_{k}" (k = 1..count). A save writes a new
// set of pieces and switches the base entry last.
//
// Older form, still read: the base entry holds the first piece itself and the
// others follow in "oauth_credentials_{provider}_{k}" (k = 1..99), up to the
// first missing or empty one.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korv::credentials {

// Pieces of at most `limit` bytes, each ending on a UTF-8 character boundary.
std::vector<std::string_view> split_credential_pieces(std::string_view text, std::size_t limit);

// The stored text, "" when there is none or the base entry cannot be read.
std::string read_credential_pieces(std::string_view provider);

// Replaces the stored text with a non-empty one. On failure the previous text
// stays readable. Refused while the base entry cannot be read, since the
// pieces it names could not be removed afterwards.
Status write_credential_pieces(std::string_view provider, std::string_view text);

// Deletes every entry of the provider, pieces of earlier sets included;
// refused while the base entry cannot be read, and a failure to delete the
// base entry is reported (the credentials would otherwise stay readable).
Status delete_credential_pieces(std::string_view provider);

}  // namespace korv::credentials
