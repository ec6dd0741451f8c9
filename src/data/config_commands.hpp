#pragma once
// The frontend's settings: the whole `Config` record, the image-provider
// settings alone, and saving an edited record. The three secrets of the
// record live in the OS secret store, never in "config.json".
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "data/config_record.hpp"

namespace korv::data {

// Secret-store account names of the record's secrets.
inline constexpr std::string_view kApiKeyEntry = "api_key";
inline constexpr std::string_view kCdpKeyNameEntry = "cdp_api_key_name";
inline constexpr std::string_view kCdpPrivateKeyEntry = "cdp_api_key_private_key";

// The record with the secrets that the file leaves empty filled in from the
// store. It changes nothing.
Result<OrderedJson> get_config();
// Moves the secrets that config.json holds (written by an older version, or
// by hand) into the secret store, and out of the file once the store holds
// them. Run once at the start, before any call: get_config then only reads.
void move_config_secrets_to_store();
// Those of the seven image-provider keys whose stored value is a string.
Result<Json> get_image_provider_settings();
// Secrets go to the store first, replacing any copy left in the file; the
// rest is merged into "config.json", keeping other keys. A save that fails
// writes nothing and puts back the secrets it had already replaced; one
// with a secret past node::env::kMaxSecretBytes, or a secret or voice id
// holding a NUL byte ("Invalid API key: it holds a NUL byte", "Invalid voice
// id: it holds a NUL byte"), writes nothing at all.
Result<std::string> save_config(const Config& config);
// The secrets of `config` written to the store now (all or none, a failure
// said on standard error), and the record without them: what a settings
// save kept for later may hold on disk.
Config store_secrets_now(Config config);

}  // namespace korv::data
