#pragma once
// The lasting state of a shared business on this computer: one saved
// Connection per business ("workspace-pilots/<id>.json" in the data folder),
// the disconnect marker beside it, the device identity, and the secrets of
// the connection in the OS secret store.
//
// Every operation that writes a file or touches the secret store asks the
// Team account boundary first (customer_account_boundary::check) and stops
// with its refusal before touching anything. Files are replaced through a
// temporary sibling and a rename, so a reader sees the old text or the new.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

struct Connection {
  std::string business_id;
  std::string name;
  std::string workspace_id;
  std::string endpoint;
  std::string credential_ref;
  std::string user_id;
  std::string device_id;
  bool is_host = false;
  std::optional<std::string> invitation_endpoint;  // always written, null when none
  std::optional<Json> customer_binding;            // left out when none
  std::optional<std::string> local_account_id;     // left out when none

  bool operator==(const Connection&) const = default;
};

inline constexpr std::string_view kSessionPrefix = "workspace-pilot-session-";
inline constexpr std::string_view kControlPrefix = "workspace-pilot-control-";
inline constexpr std::string_view kNeedsConnectAgain = "This device needs to connect again";
inline constexpr std::string_view kStorageUnavailable = "Protected credential storage unavailable";

// The data folder, or "Home directory unavailable".
Result<std::filesystem::path> root();
// 1 to 100 bytes of A-Z a-z 0-9 "-" "_".
bool valid_id(std::string_view id);
// workspace-pilots/<id>.json and .disconnected; "Invalid business" for a bad id.
Result<std::filesystem::path> path(std::string_view business_id);
Result<std::filesystem::path> disconnected_path(std::string_view business_id);
// Whether anything exists at the path (a status that cannot be read counts as
// existing, so a marker is never overlooked).
bool present(const std::filesystem::path& p);

// The saved connection, none, or a message (a disconnected business refuses).
Result<std::optional<Connection>> load_connection(std::string_view business_id);
// The same, but a disconnected business reads as none.
Result<std::optional<Connection>> load_for_setup(std::string_view business_id);
// Saves the record and ends a disconnected state.
Status write_connection(std::string_view business_id, const Connection& connection);
// Any JSON value, pretty, through a temporary sibling.
Status write_json(const std::filesystem::path& file, const Json& value);

// The record's three written forms: the file (pretty), the binding id
// (compact), and a JSON value (for status documents).
std::string connection_file_text(const Connection& connection);
std::string connection_compact(const Connection& connection);
OrderedJson connection_value(const Connection& connection);
// Reads a record text by the reader rules: one object, required keys typed,
// no key twice; "Saved connection is invalid" otherwise.
Result<Connection> parse_connection(std::string_view text);

// The device identity {name, userId}, made on first use.
Result<Json> device();
// 32 secure random bytes as unpadded base64url (43 characters).
Result<std::string> random();

// The stored text: a missing entry or any read failure is
// "This device needs to connect again".
Result<std::string> secret(std::string_view entry_name);
// The stored text or nullopt when the entry is missing; other store failures
// are "Protected credential storage unavailable". For callers that would
// otherwise replace a value they could not read.
Result<std::optional<std::string>> secret_if_present(std::string_view entry_name);
Status save_secret(std::string_view entry_name, std::string_view value);
// Deletes an entry (a missing one counts as deleted); ignores failures when
// told to (clean-up after success).
Status delete_secret(std::string_view entry_name);

// The business's display name from the Node program's business list.
Result<std::string> business(std::string_view business_id);

}  // namespace korv::workspace_pilot
