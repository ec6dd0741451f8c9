#include "data/config_commands.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "core/caller_name.hpp"
#include "core/files.hpp"
#include "core/utf8_text.hpp"
#include "data/config_store.hpp"
#include "data/text_file.hpp"
#include "node/node_environment.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::data {
namespace {

struct Secret {
  std::string Config::*member;
  std::string_view key;    // member name in the file
  std::string_view entry;  // account in the secret store
  std::string_view what;   // its name in a refusal
  std::string_view name;   // the same, within a sentence
};

const std::array<Secret, 3> kSecrets{{
    {&Config::apiKey, "apiKey", kApiKeyEntry, "The API key", "API key"},
    {&Config::cdpApiKeyName, "cdpApiKeyName", kCdpKeyNameEntry, "The CDP API key name", "CDP API key name"},
    {&Config::cdpApiKeyPrivateKey, "cdpApiKeyPrivateKey", kCdpPrivateKeyEntry, "The CDP API key private key",
     "CDP API key private key"},
}};

constexpr std::array<std::string_view, 7> kImageProviderKeys{
    "imagegenGoogleKey", "imagegenNvidiaKey",       "imagegenOpenaiKey", "imagegenOpenaiModel",
    "imagegenPollinationsKey", "imagegenProvider", "imagegenXaiKey",
};

std::optional<std::string> read_secret(std::string_view entry) {
  auto value = secrets::store().get(entry);
  if (!value || !*value) return std::nullopt;
  return **value;
}

// Writes the secret and reads it back: true only when the store holds it.
// A copy in the file that holds a NUL byte stays there: the store would hand
// it to Node children, whose environment cannot carry it.
bool store_confirmed(std::string_view entry, const std::string& value) {
  if (!paths::usable(value)) return false;
  if (!secrets::store().set(entry, value)) return false;
  auto held = read_secret(entry);
  return held && *held == value;
}

// Confirmed secrets, by member name in the file.
using Confirmed = std::map<std::string, std::string, std::less<>>;

// A member may go when it holds no secret text, or the store holds that text.
bool may_remove(const Json& member, std::string_view key, const Confirmed& confirmed) {
  if (!member.is_string() || member.get_ref<const std::string&>().empty()) return true;
  auto it = confirmed.find(key);
  return it != confirmed.end() && it->second == member.get_ref<const std::string&>();
}

}  // namespace

Result<OrderedJson> get_config() {
  auto path = get_config_path();
  if (!path) return fail(std::move(path.error()));
  auto text = read_text(*path);
  if (!text) return fail("Failed to read config file: {}", text.error());
  auto read = config_from_text(skip_byte_order_marks(*text));
  if (!read) return fail("Failed to parse config: {}", read.error());
  Config config = std::move(*read);
  // A copy still in the file (one written by hand since the start) is what
  // the user sees; the store fills in the rest. Copies move to the store at
  // the start (move_config_secrets_to_store), so this only reads.
  for (const auto& secret : kSecrets) {
    std::string& value = config.*(secret.member);
    if (value.empty())
      if (auto stored = read_secret(secret.entry)) value = *stored;
  }
  return config_to_reply(config);
}

void move_config_secrets_to_store() {
  auto file = read_raw_config();
  if (!file || !file->is_object()) return;
  bool any = false;
  Confirmed confirmed;
  for (const auto& secret : kSecrets) {
    auto it = file->find(std::string(secret.key));
    if (it == file->end()) continue;
    any = true;
    if (it->is_string() && !it->get_ref<const std::string&>().empty() &&
        store_confirmed(secret.entry, it->get_ref<const std::string&>()))
      confirmed.emplace(secret.key, it->get_ref<const std::string&>());
  }
  if (!any) return;
  // Under the file's update lock: a member goes only while it still holds
  // the text the store now holds.
  const auto without_moved = [&](Json& current) {
    if (!current.is_object()) return;
    for (const auto& secret : kSecrets) {
      auto it = current.find(std::string(secret.key));
      if (it != current.end() && may_remove(*it, secret.key, confirmed)) current.erase(it);
    }
  };
  if (!update_config([&](Json& current) -> Status {
        without_moved(current);
        return {};
      }))
    return;
  // The write kept the file as it was in its backup: what moved to the
  // store leaves the backups too, so no copy of a secret stays on disk.
  change_config_backups(without_moved);
}

Result<Json> get_image_provider_settings() {
  auto path = get_config_path();
  if (!path) return fail(std::move(path.error()));
  auto text = read_text_if_exists(*path);
  if (!text) return fail("Saved image settings could not be read");
  if (!*text) return Json::object();
  auto parsed = json::parse(skip_byte_order_marks(**text));
  if (!parsed) return fail("Saved image settings could not be parsed");
  Json out = Json::object();
  if (parsed->is_object()) {
    for (auto key : kImageProviderKeys) {
      auto it = parsed->find(std::string(key));
      if (it != parsed->end() && it->is_string()) out[std::string(key)] = *it;
    }
  }
  return out;
}

namespace {

// Secrets written by one save, with what the store held before, so that a
// save that fails leaves the store as it found it.
class SecretWrites {
 public:
  Status write(const Secret& secret, const std::string& value) {
    auto before = secrets::store().get(secret.entry);
    if (!before) return fail("Failed to save {} in the secret store: {}", secret.entry, before.error());
    if (auto stored = secrets::store().set(secret.entry, value); !stored) {
      return fail("Failed to save {} in the secret store: {}", secret.entry, stored.error());
    }
    written_.push_back({&secret, std::move(*before)});
    return {};
  }
  // The members whose file copies the store now replaces.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& w : written_) out.push_back(w.secret->key);
    return out;
  }
  void put_back() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      if (it->before) (void)secrets::store().set(it->secret->entry, *it->before);
      else (void)secrets::store().remove(it->secret->entry);
    }
    written_.clear();
  }

 private:
  struct Written {
    const Secret* secret;
    std::optional<std::string> before;
  };
  std::vector<Written> written_;
};

Result<std::string> save_config_record(Config config, SecretWrites& writes) {
  for (const auto& secret : kSecrets) {
    std::string& value = config.*(secret.member);
    if (value.empty()) continue;
    if (auto stored = writes.write(secret, value); !stored) return fail(std::move(stored.error()));
    value.clear();
  }

  auto path = get_config_path();
  if (!path) return fail(std::move(path.error()));
  if (auto made = files::create_dirs(path->parent_path()); !made) {
    return fail("Failed to create config directory: {}", made.error());
  }

  Json incoming = config_to_value(config);
  auto merged = update_config_steps([&](Json& base) -> Status {
    if (!base.is_object()) {
      base = std::move(incoming);
      return {};
    }
    base.erase("imagegenHfKey");
    // An older copy left in the file would otherwise come back over the
    // store's new value at the next read.
    for (auto key : writes.keys()) base.erase(std::string(key));
    bool setup_done = false;
    if (auto it = base.find("setupCompleted"); it != base.end() && *it == Json(true)) setup_done = true;
    for (auto& [key, value] : incoming.items()) {
      if (key == "pinHash") continue;
      if (key == "setupCompleted" && setup_done && value != Json(true)) continue;
      base[key] = value;
    }
    return {};
  });
  if (!merged) {
    const auto& error = merged.error();
    if (error.step == ConfigStep::Write) return fail("Failed to write config file: {}", error.message);
    if (error.step == ConfigStep::Parse) return fail("Failed to parse config: {}", error.message);
    return fail(error.message);
  }
  return std::string("Config saved successfully");
}

}  // namespace

Result<std::string> save_config(const Config& input) {
  if (auto checked = check_config(input); !checked) return fail(std::move(checked.error()));
  // Every secret of the record reaches the Node children's environment,
  // which takes neither a NUL nor more than a secret can hold.
  for (const auto& secret : kSecrets) {
    if (auto checked = names::check_no_nul(secret.name, input.*(secret.member)); !checked) {
      return fail(std::move(checked.error()));
    }
    if (auto checked = node::env::check_secret_size(secret.what, input.*(secret.member)); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  // The voice id is an argument of the speech child, which would get it cut
  // short at the NUL (and refuses to start).
  if (auto checked = names::check_no_nul("voice id", input.voiceId); !checked) return fail(std::move(checked.error()));
  SecretWrites writes;
  auto saved = save_config_record(input, writes);
  if (!saved) writes.put_back();
  return saved;
}

Config store_secrets_now(Config config) {
  SecretWrites writes;
  for (const auto& secret : kSecrets) {
    std::string& value = config.*(secret.member);
    if (value.empty()) continue;
    if (auto stored = writes.write(secret, value); !stored) {
      writes.put_back();
      std::fprintf(stderr, "[Data] The keys of a settings save not run before the program quit could not be stored "
                   "(%s): the rest of it is kept\n", utf8::utf8_lossy(stored.error()).c_str());
      for (const auto& each : kSecrets) (config.*(each.member)).clear();
      return config;
    }
    value.clear();
  }
  return config;
}

}  // namespace korv::data
