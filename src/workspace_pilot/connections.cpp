#include "workspace_pilot/connections.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/utf8_text.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "data/data_folder.hpp"
#include "node/node_api.hpp"
#include "platform/crypto.hpp"
#include "platform/secrets/secret_store.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/local_worker_business.hpp"

template <>
struct korv::json::Record<korv::workspace_pilot::Connection> {
  using T = korv::workspace_pilot::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::make_tuple(
      korv::json::field("businessId", &T::business_id), korv::json::field("name", &T::name),
      korv::json::field("workspaceId", &T::workspace_id), korv::json::field("endpoint", &T::endpoint),
      korv::json::field("credentialRef", &T::credential_ref), korv::json::field("userId", &T::user_id),
      korv::json::field("deviceId", &T::device_id), korv::json::field("isHost", &T::is_host),
      korv::json::field("invitationEndpoint", &T::invitation_endpoint),
      korv::json::field_skip_none("customerBinding", &T::customer_binding),
      korv::json::field_skip_none("localAccountId", &T::local_account_id));
};

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidBusiness = "Invalid business";
constexpr std::string_view kDisconnected =
    "This computer is disconnected from the shared business. Reconnect from Team Administration.";
constexpr std::string_view kCannotReadBusinesses = "Cannot read businesses";

}  // namespace

// The Team workspace's files all lie below root(): its door. A write passes
// write_text, and the connection's secrets save_secret and delete_secret.
Result<fs::path> root() {
  store_door::read(Store::Team);
  auto dir = data::data_dir();
  if (!dir) return fail("Home directory unavailable");
  return *dir;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

Result<fs::path> pilot_file(std::string_view business_id, std::string_view extension) {
  if (!valid_id(business_id)) return fail(std::string(kInvalidBusiness));
  auto dir = root();
  if (!dir) return fail(std::move(dir.error()));
  // One rule with the shell's check of the selected business.
  auto file = local_worker_business::pilot_file(*dir, business_id, extension);
  if (!file) return fail(std::string(kInvalidBusiness));
  return *file;
}

}  // namespace

Result<fs::path> path(std::string_view business_id) { return pilot_file(business_id, ".json"); }
Result<fs::path> disconnected_path(std::string_view business_id) { return pilot_file(business_id, ".disconnected"); }

bool present(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::string connection_file_text(const Connection& connection) { return json::write_pretty(connection); }
std::string connection_compact(const Connection& connection) { return json::write(connection); }
OrderedJson connection_value(const Connection& connection) { return json::to_ordered(connection); }

Result<Connection> parse_connection(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  // The record reader also takes the array form; a saved connection is an object.
  if (i == std::string_view::npos || text[i] != '{') return fail("Saved connection is invalid");
  auto record = json::read<Connection>(text);
  if (!record) return fail("Saved connection is invalid");
  return std::move(*record);
}

Result<std::optional<Connection>> load_connection(std::string_view business_id) {
  auto file = path(business_id);
  if (!file) return fail(std::move(file.error()));
  auto marker = disconnected_path(business_id);
  if (!marker) return fail(std::move(marker.error()));
  if (present(*marker)) return fail(std::string(kDisconnected));
  auto text = files::read_file_if_exists(*file);
  if (!text) return fail("Cannot read saved connection");
  if (!*text) return std::optional<Connection>();
  auto record = parse_connection(**text);
  if (!record) return fail(std::move(record.error()));
  if (record->business_id != business_id || record->credential_ref != std::string(kSessionPrefix) + std::string(business_id))
    return fail("Saved connection identity mismatch");
  if (auto rule = endpoint(record->endpoint); !rule) return fail(std::move(rule.error()));
  return std::optional<Connection>(std::move(*record));
}

Result<std::optional<Connection>> load_for_setup(std::string_view business_id) {
  auto marker = disconnected_path(business_id);
  if (!marker) return fail(std::move(marker.error()));
  if (present(*marker)) return std::optional<Connection>();
  return load_connection(business_id);
}

namespace {

Status write_text(const fs::path& file, const std::string& text) {
  store_door::change(Store::Team);
  if (auto c = boundary::check(); !c) return c;
  if (!file.has_parent_path()) return fail("Invalid settings path");
  if (!files::create_dirs(file.parent_path())) return fail("Cannot create connection directory");
  // A write that was refused once the scope went stale is not made.
  if (auto c = boundary::check(); !c) return c;
  if (!files::write_atomic(file, text, 0600)) return fail("Cannot save connection");
  return {};
}

}  // namespace

Status write_json(const fs::path& file, const Json& value) {
  std::string text;
  try {
    text = json::dump_pretty(value);
  } catch (const std::exception&) {
    return fail("Cannot serialize connection");
  }
  return write_text(file, text);
}

Status write_connection(std::string_view business_id, const Connection& connection) {
  auto file = path(business_id);
  if (!file) return fail(std::move(file.error()));
  if (auto written = write_text(*file, connection_file_text(connection)); !written) return written;
  auto marker = disconnected_path(business_id);
  if (!marker) return fail(std::move(marker.error()));
  std::error_code ec;
  fs::remove(*marker, ec);
  if (ec) return fail("Could not finish reconnecting this computer");
  return {};
}

Result<std::string> random() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return fail("Secure randomness unavailable");
  return crypto::base64url_encode(*bytes);
}

Result<Json> device() {
  auto dir = root();
  if (!dir) return fail(std::move(dir.error()));
  fs::path file = *dir / "workspace-pilot-device.json";
  auto text = files::read_file_if_exists(file);
  if (!text) return fail("Cannot read device identity");
  if (*text) {
    auto value = json::parse(**text);
    if (!value) return fail("Invalid device identity");
    return std::move(*value);
  }
  auto user = random();
  if (!user) return fail(std::move(user.error()));
  std::string name = "Desktop";
  if (const char* computer = std::getenv("COMPUTERNAME"); computer && utf8::is_valid_utf8(computer)) name = computer;
  Json identity = {{"name", name}, {"userId", *user}};
  if (auto written = write_json(file, identity); !written) return fail(std::move(written.error()));
  return identity;
}

Result<std::optional<std::string>> secret_if_present(std::string_view entry_name) {
  store_door::read(Store::Team);
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  auto value = secrets::store().get(entry_name);
  if (!value) return fail(std::string(kStorageUnavailable));
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  return std::move(*value);
}

Result<std::string> secret(std::string_view entry_name) {
  auto value = secret_if_present(entry_name);
  if (!value) {
    if (value.error() == kStorageUnavailable) return fail(std::string(kNeedsConnectAgain));
    return fail(std::move(value.error()));
  }
  if (!*value) return fail(std::string(kNeedsConnectAgain));
  return std::move(**value);
}

Status save_secret(std::string_view entry_name, std::string_view value) {
  store_door::change(Store::Team);
  if (auto c = boundary::check(); !c) return c;
  if (!secrets::store().set(entry_name, value)) return fail("Could not save the protected connection credential");
  return {};
}

Status delete_secret(std::string_view entry_name) {
  store_door::change(Store::Team);
  if (auto c = boundary::check(); !c) return c;
  auto removed = secrets::store().remove(entry_name);
  if (removed) return {};
  // The store does not say whether it could not be reached or could not
  // delete: a read tells the two apart.
  if (!secrets::store().get(entry_name)) return fail(std::string(kStorageUnavailable));
  return fail(std::move(removed.error()));
}

Result<std::string> business(std::string_view business_id) {
  if (!valid_id(business_id)) return fail(std::string(kInvalidBusiness));
  auto out = node::run_node_api({"crm-businesses-list"});
  if (!out) return fail(std::move(out.error()));
  auto reply = json::parse(*out);
  if (!reply || !reply->is_object()) return fail(std::string(kCannotReadBusinesses));
  auto data = reply->find("data");
  if (data == reply->end() || !data->is_array()) return fail(std::string(kCannotReadBusinesses));
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != business_id) continue;
    auto personal = element.find("isPersonal");
    if (personal != element.end() && personal->is_boolean() && personal->get<bool>())
      return fail("Personal stays local; select a business");
    auto name = element.find("name");
    if (name != element.end() && name->is_string()) return name->get<std::string>();
    return std::string("Business");
  }
  return fail("Business is unavailable");
}

}  // namespace korv::workspace_pilot
