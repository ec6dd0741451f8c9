#include "workspace_pilot/host_commands.hpp"

#include <algorithm>

#include "core/unicode_space.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace {

bool is_owner(const Json& capabilities) {
  const Json& role = member(capabilities, "role");
  return role.is_string() && role.get_ref<const std::string&>() == "owner";
}

bool text_is(const Json& v, const std::string& s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// A task list holding the task `id`; with `completed`, its `done` must be the
// integer 1 (true, 1.0 or "1" do not count).
bool lists_task(const Json& list, const std::string& id, bool completed) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& task) {
    return text_is(member(task, "id"), id) && (!completed || is_integer(member(task, "done"), 1));
  });
}

constexpr std::string_view kCheckPassed =
    "Two-client check passed: same person, separate device sessions, shared task creation and completion. The "
    "disposable task and temporary device access were removed.";
constexpr std::string_view kCleanup =
    "The check ran but cleanup needs attention. Refresh Tasks and Devices before retrying.";

}  // namespace

Result<OrderedJson> invitation_address(std::string business_id, std::string workspace_id, std::string address) {
  auto setup = setup_mutex().lock();
  if (!setup) return fail(std::move(setup.error()));
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("Start the host first");
  Connection c = std::move(**saved);
  // The whole change runs under the connection's own account, so the write
  // below is checked against it.
  auto scope = connection_account_scope(c);
  if (!scope) return fail(std::move(scope.error()));
  if (!c.is_host || c.workspace_id != workspace_id)
    return fail("Select the hosting business before configuring its invitation address");
  auto session = secret(c.credential_ref);
  if (!session) return fail(std::move(session.error()));
  auto current = capabilities(c, *session);
  if (!current) return fail(std::move(current.error()));
  if (!is_owner(*current)) return fail("Only the owner can configure the invitation address");

  std::string_view trimmed = unicode::trim_unicode_space(address);
  if (trimmed.empty()) {
    c.invitation_endpoint.reset();
  } else {
    auto normalised = endpoint(trimmed);
    if (!normalised) return fail(std::move(normalised.error()));
    if (!normalised->starts_with("https://")) return fail("A laptop invitation needs an HTTPS address");
    Connection there = c;
    there.endpoint = *normalised;
    if (auto reached = capabilities(there, *session); !reached) return fail(std::move(reached.error()));
    c.invitation_endpoint = std::move(*normalised);
  }
  if (auto written = write_connection(c.business_id, c); !written) return fail(std::move(written.error()));
  return state(c);
}

Result<OrderedJson> pilot_check(std::string business_id, std::string workspace_id) {
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("Start the test host first");
  const Connection& c = **saved;
  auto scope = connection_account_scope(c);
  if (!scope) return fail(std::move(scope.error()));
  if (c.workspace_id != workspace_id) return fail("Workspace changed; reopen this test");
  auto owner = secret(c.credential_ref);
  if (!owner) return fail(std::move(owner.error()));
  auto document = capabilities(c, *owner);
  if (!document) return fail(std::move(document.error()));
  if (!is_owner(*document)) return fail("Only the owner can run the two-client check");

  const std::string p = "/v1/workspaces/" + workspace_id;
  auto invitation = http(c.endpoint, p + "/invitations", "POST", *owner,
                         Json{{"kind", "device"}, {"role", "member"}, {"name", "Temporary second client"}});
  if (!invitation) return fail(std::move(invitation.error()));
  auto s2 = random();
  if (!s2) return fail(std::move(s2.error()));
  auto d2 = random();
  if (!d2) return fail(std::move(d2.error()));
  auto k = random();
  if (!k) return fail(std::move(k.error()));
  auto enrolled = http(c.endpoint, "/v1/enroll", "POST", std::nullopt,
                       Json{{"code", member(*invitation, "code")},
                            {"sessionToken", *s2},
                            {"deviceId", *d2},
                            {"deviceName", "Temporary two-client check"}});
  if (!enrolled) return fail(std::move(enrolled.error()));
  if (!text_is(member(*enrolled, "userId"), c.user_id))
    return fail("Second client did not retain the same person identity");

  std::optional<Json> task;  // the task record the host answered last
  auto exercise = [&]() -> Result<OrderedJson> {
    auto created = http(c.endpoint, p + "/tasks", "POST", *s2,
                        Json{{"title", "Disposable two-client connection check"}}, *k);
    if (!created) return fail(std::move(created.error()));
    task = std::move(*created);
    const Json& id_value = member(*task, "id");
    if (!id_value.is_string() || !valid_id(id_value.get_ref<const std::string&>()))
      return fail("Test task identity missing");
    const std::string id = id_value.get<std::string>();
    auto seen = http(c.endpoint, p + "/tasks", "GET", *owner);
    if (!seen) return fail(std::move(seen.error()));
    if (!lists_task(*seen, id, false)) return fail("The first client did not see the second client's task");
    auto done = http(c.endpoint, p + "/tasks/" + id, "PATCH", *owner,
                     Json{{"done", true}, {"version", member(*task, "version")}}, *k + "-edit");
    if (!done) return fail(std::move(done.error()));
    task = std::move(*done);
    auto completed = http(c.endpoint, p + "/tasks", "GET", *s2);
    if (!completed) return fail(std::move(completed.error()));
    if (!lists_task(*completed, id, true)) return fail("The second client did not see the completed task");
    OrderedJson out = OrderedJson::object();
    out["message"] = kCheckPassed;
    return out;
  };
  auto outcome = exercise();

  bool cleaned = true;
  if (task) {
    // Only an id goes into the path: a text that is not one (a path) is not
    // sent; a task without a text id is still asked for, with an empty id,
    // so a host that refuses tells the cleanup failed.
    const Json& id = member(*task, "id");
    const std::string id_text = id.is_string() ? id.get<std::string>() : std::string();
    cleaned = (!id.is_string() || valid_id(id_text)) &&
              http(c.endpoint, p + "/tasks/" + id_text, "DELETE", *owner,
                   Json{{"version", member(*task, "version")}}, *k + "-cleanup")
                  .has_value();
  }
  auto device_removed = http(c.endpoint, p + "/devices/" + *d2, "DELETE", *owner);
  if (!cleaned || !device_removed) return fail(std::string(kCleanup));
  return outcome;
}

}  // namespace korv::workspace_pilot
