/*
 * Carries commands over a quit that came before they ran. Each keep function reads the arguments
 * of one command and hands keep_unrun_change a kind, a JSON value and a short label.
 * add_data_unrun_appliers registers one applier per kind, which checks that value, performs the
 * change and answers with a line to report. The two halves meet only in the kind's text and the
 * JSON keys, so a change to either must be made on both sides.
 */
#include "data/kept_at_quit.hpp"

#include "core/utf8_text.hpp"
#include "data/businesses.hpp"
#include "data/config_commands.hpp"
#include "data/pin.hpp"
#include "data/unrun_changes.hpp"

namespace korv::data {
namespace {

using command_detail::read_keyed;

// An applier's answer: the line, or the body's failure.
template <class T>
Result<std::string> said(const Result<T>& done, std::string line) {
  // Only success or failure counts here: the value in `done` is dropped, so one helper serves
  // appliers whose calls return different types.
  if (!done) return fail(done.error());
  return line;
}

}  // namespace

void keep_unrun_settings(const CallArgs& args) {
  // Read as the body reads them, so that the next start saves what it would have.
  auto config = read_keyed<Config>(args, "save_config", "config");
  // Arguments that do not read as a config leave nothing kept.
  if (!config) return;
  // Its keys go to the secret store now, never into the kept file.
  keep_unrun_change("settings", config_to_value(store_secrets_now(*config)), "A settings save");
}

void keep_unrun_pin(const CallArgs& args) {
  auto pin = read_keyed<std::string>(args, "set_pin", "pin");
  if (!pin) return;
  // Hashed before keeping, so the kept change holds the hash and not the PIN itself.
  auto hashed = hash_pin(*pin);
  if (!hashed) {
    // The function returns nothing, so stderr is where this failure is told.
    std::fprintf(stderr, "[Data] A new PIN was not set before the program quit, and could not be kept: %s\n",
                 hashed.error().c_str());
    return;
  }
  keep_unrun_change("pin", Json{{"pinHash", *hashed}}, "A new PIN");
}

// Kept under the same kind as a new PIN, so one applier serves both.
void keep_unrun_cleared_pin(const CallArgs&) { keep_unrun_change("pin", Json{{"pinHash", ""}}, "A PIN cleared"); }

void keep_unrun_new_business(const CallArgs& args) {
  if (auto name = read_keyed<std::string>(args, "create_business", "name"))
    keep_unrun_change("new-business", Json{{"name", *name}}, "A new business");
}

void keep_unrun_business_name(const CallArgs& args) {
  auto id = read_keyed<std::string>(args, "rename_business", "businessId");
  auto name = read_keyed<std::string>(args, "rename_business", "name");
  // Both values are needed: with either one unreadable, nothing is kept.
  if (id && name) keep_unrun_change("business-name", Json{{"businessId", *id}, {"name", *name}}, "A business renamed");
}

void keep_unrun_active_business(const CallArgs& args) {
  if (auto id = read_keyed<std::string>(args, "set_active_business", "businessId"))
    keep_unrun_change("active-business", Json{{"businessId", *id}}, "A switch of business");
}

void add_data_unrun_appliers() {
  add_unrun_applier("settings", [](const Json& given) -> Result<std::string> {
    // The value goes back through config_from_value, the counterpart of the config_to_value used
    // when keeping; a failure there becomes the applier's answer.
    auto config = config_from_value(given);
    if (!config) return fail(std::move(config.error()));
    return said(save_config(*config), "The settings saved just before the program quit are saved now");
  });
  add_unrun_applier("pin", [](const Json& given) -> Result<std::string> {
    if (!given["pinHash"].is_string()) return fail("it holds no PIN hash");
    const std::string hash = given["pinHash"];
    // An empty hash is stored like any other; it only selects the line about clearing.
    return said(store_pin_hash(hash), hash.empty() ? "The PIN cleared just before the program quit is cleared now"
                                                   : "The PIN set just before the program quit is set now");
  });
  add_unrun_applier("new-business", [](const Json& given) -> Result<std::string> {
    if (!given["name"].is_string()) return fail("it holds no name");
    const std::string name = given["name"];
    // The business gets the name as kept; utf8_lossy touches only the text of the line.
    return said(create_business(name),
                fmt::format("The business \"{}\" created just before the program quit is created now",
                            utf8::utf8_lossy(name)));
  });
  add_unrun_applier("business-name", [](const Json& given) -> Result<std::string> {
    if (!given["businessId"].is_string() || !given["name"].is_string()) return fail("it holds no business and name");
    const std::string id = given["businessId"], name = given["name"];
    return said(rename_business(id, name),
                fmt::format("The business {} renamed \"{}\" just before the program quit is renamed now",
                            utf8::utf8_lossy(id), utf8::utf8_lossy(name)));
  });
  add_unrun_applier("active-business", [](const Json& given) -> Result<std::string> {
    if (!given["businessId"].is_string()) return fail("it holds no business");
    const std::string id = given["businessId"];
    return said(set_active_business(id),
                fmt::format("The switch to business {} made just before the program quit is made now",
                            utf8::utf8_lossy(id)));
  });
}

}  // namespace korv::data
