#include "workspace_pilot/team_invitation_email.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/unicode_space.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/skill_credentials.hpp"
#include "node/node_api.hpp"
#include "platform/crypto.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/bundled_python.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;
using namespace std::chrono_literals;

namespace {

std::atomic<long long> g_limit_ms{45'000};
std::chrono::milliseconds time_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }

constexpr std::size_t kMailLimit = 32768;
constexpr std::size_t kDraftLimit = 16384;
constexpr std::size_t kResultLimit = 4096;

constexpr std::string_view kChooseAccount = "Choose an account from Email Setup";
constexpr std::string_view kFinishAccount = "Finish configuring this account in Settings → Email Setup";
constexpr std::string_view kConfigureSmtp = "Configure an SMTP host and TLS port 465 or 587 in Email Setup";
constexpr std::string_view kNoRuntime = "The bundled email runtime is missing; repair this installation";
constexpr std::string_view kOwnerGate = "Owner access and an updated Team server are required";
constexpr std::string_view kDifferent = "Server returned a different invitation; no email was sent";
constexpr std::string_view kInvitationChanged = "Workspace or invitation changed; reopen this operation";
constexpr std::string_view kTestTimedOut = "Email connection test timed out or the account changed";

// The invitation page of the accept link; KORV_INVITATION_PAGE replaces it.
constexpr std::string_view kInvitationPage = "https://korvane.app/join-team.html";

// One SMTP attempt; exit 0 only after the server accepted the message. It
// never sends QUIT (a failed QUIT must not turn a delivery into a failure)
// and writes nothing, so no provider text or credential reaches us.
constexpr std::string_view kSenderProgram = R"PY(
import json, smtplib, ssl, sys
from email.message import EmailMessage

def send():
    raw = sys.stdin.buffer.read(32769)
    if len(raw) > 32768:
        return 2
    mail = json.loads(raw.decode("utf-8"))
    message = EmailMessage()
    message["From"] = mail["address"]
    message["To"] = mail["to"]
    message["Subject"] = mail["subject"]
    message.set_content(mail["text"])
    context = ssl.create_default_context()
    port = mail["port"]
    if port == 465 and type(port) is int:
        server = smtplib.SMTP_SSL(mail["host"], 465, timeout=12, context=context)
    elif port == 587 and type(port) is int:
        server = smtplib.SMTP(mail["host"], 587, timeout=12)
    else:
        return 2
    try:
        if port == 587:
            server.ehlo()
            server.starttls(context=context)
            server.ehlo()
        server.login(mail["address"], mail["password"])
        refused = server.send_message(message)
        return 2 if refused else 0
    finally:
        server.close()

try:
    code = send()
except BaseException:
    code = 2
sys.exit(code)
)PY";

// Logs in to IMAP and SMTP with the draft settings; prints one JSON line and
// never the provider's own words.
constexpr std::string_view kConnectionTestProgram = R"PY(
import imaplib, json, re, smtplib, ssl, sys

AUTH_FAILED = "Could not authenticate with IMAP and SMTP. Check the hosts, TLS ports, and password or app password."
HOST = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?")

class Invalid(Exception):
    pass

def settings(draft):
    if not isinstance(draft, dict) or draft.get("type") not in ("gmail", "outlook", "imap"):
        raise Invalid("Choose a supported email account.")
    kind = draft["type"]
    email = draft.get("email")
    if not isinstance(email, str) or len(email) > 320 or not re.fullmatch(r"[^\s@]+@[^\s@]+\.[^\s@]+", email):
        raise Invalid("Enter a valid email address.")
    password = draft.get("password")
    if not isinstance(password, str) or not password or len(password) > 4096:
        raise Invalid("Enter the account password or app password.")
    if kind == "gmail":
        imap_host, smtp_host, smtp_port = "imap.gmail.com", "smtp.gmail.com", 465
    elif kind == "outlook":
        imap_host, smtp_host, smtp_port = "outlook.office365.com", "smtp.office365.com", 587
    else:
        imap_host, smtp_host, smtp_port = draft.get("imapHost"), draft.get("smtpHost"), draft.get("smtpPort")
    for host in (imap_host, smtp_host):
        if not isinstance(host, str) or len(host) > 253 or not HOST.fullmatch(host):
            raise Invalid("Enter valid IMAP and SMTP hosts.")
    imap_port = draft.get("imapPort", 993)
    ports_ok = (type(imap_port) is int and imap_port == 993 and type(smtp_port) is int and smtp_port in (465, 587))
    if not ports_ok:
        raise Invalid("Use IMAP TLS port 993 and SMTP TLS port 465 or 587.")
    return email, password, imap_host, smtp_host, smtp_port

def connect(email, password, imap_host, smtp_host, smtp_port):
    context = ssl.create_default_context()
    imap = imaplib.IMAP4_SSL(imap_host, 993, ssl_context=context, timeout=12)
    try:
        imap.login(email, password)
    finally:
        try:
            imap.logout()
        except Exception:
            pass
    if smtp_port == 465:
        smtp = smtplib.SMTP_SSL(smtp_host, 465, timeout=12, context=context)
    else:
        smtp = smtplib.SMTP(smtp_host, 587, timeout=12)
    try:
        if smtp_port == 587:
            smtp.ehlo()
            smtp.starttls(context=context)
            smtp.ehlo()
        smtp.login(email, password)
    finally:
        try:
            smtp.quit()
        except Exception:
            smtp.close()

def main():
    raw = sys.stdin.read(16385)
    if len(raw) > 16384:
        return {"ok": False, "error": "Email settings are too large."}
    try:
        values = settings(json.loads(raw))
    except Invalid as invalid:
        return {"ok": False, "error": str(invalid)}
    try:
        connect(*values)
    except Exception:
        return {"ok": False, "error": AUTH_FAILED}
    return {"ok": True, "message": "Connected to IMAP and SMTP. No email was sent."}

try:
    result = main()
except Exception:
    result = {"ok": False, "error": "Email connection test failed."}
sys.stdout.write(json.dumps(result) + "\n")
)PY";

bool text_is(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// A code point below U+0020, U+007F or U+0080 to U+009F (two bytes C2 80 to
// C2 9F in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool has_ascii_space(std::string_view s) {
  return s.find_first_of(" \t\n\r\f\v") != std::string_view::npos;
}

// An unsigned decimal from 0 to 65535 exactly as stored (an optional "+",
// digits only); anything else is 0.
std::uint32_t stored_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return 0;
  std::uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  return value <= 65535 ? value : 0;
}

// The first `limit` code points of a valid UTF-8 text with the control code
// points (0 to 31 and 127 to 159) left out.
std::string printable_prefix(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < limit;) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    std::string_view cp = s.substr(i, len);
    i += len;
    if (has_control(cp)) continue;
    out += cp;
    ++count;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

process::SpawnOptions python_child(const std::string& python, std::string_view program, bool read_output) {
  process::SpawnOptions o;
  o.program = python;
  o.args = {"-I", "-X", "utf8", "-c", std::string(program)};
  o.stdin_mode = process::Stdio::Pipe;
  o.stdout_mode = read_output ? process::Stdio::Pipe : process::Stdio::Null;
  o.stderr_mode = process::Stdio::Null;
  return o;
}

void kill_and_reap(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

std::string invitation_page() {
  if (const char* page = std::getenv("KORV_INVITATION_PAGE"); page && *page) return page;
  return std::string(kInvitationPage);
}

// Reads what is there within `wait` into `out`, keeping at most `cap` bytes
// and discarding the rest (the child must never stall on a full pipe).
// False at end of file; an error text when reading fails.
Result<bool> drain(int fd, std::string& out, std::size_t cap, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return true;
    return fail("poll failed");
  }
  if (ready == 0) return true;
  char buffer[8192];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    return fail("read failed");
  }
  if (n == 0) return false;
  if (out.size() < cap) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), cap - out.size()));
  return true;
}

}  // namespace

namespace testing {
void set_email_time_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count() > 0 ? limit.count() : 45'000); }
}  // namespace testing

Result<std::array<std::string, 4>> account_keys(std::string_view type, std::string_view id) {
  if (!valid_id(id)) return fail(std::string(kChooseAccount));
  std::string suffix = (id == "gmail" || id == "outlook" || id == "imap") ? "" : "_" + std::string(id);
  std::string address, password;
  if (type == "gmail") {
    address = "GMAIL_ADDRESS", password = "GMAIL_APP_PASSWORD";
  } else if (type == "outlook") {
    address = "OUTLOOK_EMAIL", password = "OUTLOOK_APP_PASSWORD";
  } else if (type == "imap") {
    address = "IMAP_EMAIL", password = "IMAP_PASSWORD";
  } else {
    return fail("Unsupported email account");
  }
  return std::array<std::string, 4>{address + suffix, password + suffix, "SMTP_HOST" + suffix, "SMTP_PORT" + suffix};
}

Result<std::vector<Json>> email_accounts() {
  auto out = node::run_node_api({"settings-kv-get", "email_accounts"});
  if (!out) return fail(std::move(out.error()));
  auto reply = json::parse(*out);
  if (!reply || !reply->is_object() || member(*reply, "success") != true) return fail("Cannot read Email Setup");
  const Json& data = member(*reply, "data");
  std::string stored = data.is_string() && !data.get_ref<const std::string&>().empty()
                           ? data.get<std::string>()
                           : std::string("[]");
  auto list = json::parse(stored);
  if (!list || !list->is_array()) return fail("Email Setup is invalid");
  if (!list->empty()) return list->get<std::vector<Json>>();

  std::vector<Json> legacy;
  for (const char* type : {"gmail", "outlook", "imap"}) {
    auto keys = account_keys(type, type);
    if (!keys) continue;
    if (credentials::get_skill_cred_for_business((*keys)[0], "").empty()) continue;
    legacy.push_back(Json{{"id", type}, {"label", type}, {"type", type}});
  }
  return legacy;
}

namespace {

// The mailbox of one listed account (whose `id` is `account_id`).
Result<Json> account_mailbox(const Json& account, std::string_view account_id, std::string_view business_id) {
  const Json& type_value = member(account, "type");
  if (!type_value.is_string()) return fail("Invalid email account");
  const std::string& type = type_value.get_ref<const std::string&>();
  auto keys = account_keys(type, account_id);
  if (!keys) return fail(std::move(keys.error()));

  std::string address = credentials::get_skill_cred_for_business((*keys)[0], business_id);
  std::string password = credentials::get_skill_cred_for_business((*keys)[1], business_id);
  if (address.empty() || address.find('@') == std::string::npos || has_control(address) || password.empty())
    return fail(std::string(kFinishAccount));

  std::string host;
  std::uint32_t port = 0;
  if (type == "gmail") {
    host = "smtp.gmail.com", port = 465;
  } else if (type == "outlook") {
    host = "smtp.office365.com", port = 587;
  } else {
    host = credentials::get_skill_cred_for_business((*keys)[2], business_id);
    port = stored_port(credentials::get_skill_cred_for_business((*keys)[3], business_id));
  }
  if (host.empty() || host.size() > 253 || has_ascii_space(host) || has_control(host) || (port != 465 && port != 587))
    return fail(std::string(kConfigureSmtp));
  return Json{{"address", std::move(address)}, {"host", std::move(host)}, {"password", std::move(password)},
              {"port", port}};
}

}  // namespace

Result<Json> mailbox(std::string_view account_id, std::string_view business_id) {
  auto accounts = email_accounts();
  if (!accounts) return fail(std::move(accounts.error()));
  for (const Json& account : *accounts) {
    if (text_is(member(account, "id"), account_id)) return account_mailbox(account, account_id, business_id);
  }
  return fail(std::string(kChooseAccount));
}

Result<bool> send_attempt(const process::SpawnOptions& options, const Json& input) {
  auto spawned = process::spawn(options);
  if (!spawned) return fail("Cannot start email runtime");
  process::Child& child = **spawned;
  const std::string text = json::dump(input);
  if (text.size() > kMailLimit) {
    kill_and_reap(child);
    return false;
  }
  if (!child.has_stdin()) {
    kill_and_reap(child);
    return fail("Email input unavailable");
  }
  if (!child.write_stdin(text)) {
    kill_and_reap(child);
    return false;
  }
  child.close_stdin();
  auto ended = child.wait_for(process::Clock::now() + time_limit());
  if (!ended || !*ended) {
    kill_and_reap(child);
    return false;
  }
  return (*ended)->success();
}

Status owner_gate(const Connection& connection) {
  if (auto current = assert_connection_current(connection); !current) return current;
  auto document = connected_capabilities(connection);
  if (!document) return fail(std::move(document.error()));
  if (!text_is(member(*document, "role"), "owner") || member(*document, "emailInvitations") != true)
    return fail(std::string(kOwnerGate));
  return {};
}

InvitationMessage invitation_message(const Json& reservation, const Json& body) {
  const Json& name_value = member(reservation, "workspaceName");
  std::string name = printable_prefix(name_value.is_string() ? name_value.get_ref<const std::string&>()
                                                             : std::string_view("Team workspace"),
                                      100);
  const Json& role_value = member(body, "role");
  std::string role = role_value.is_string() ? role_value.get<std::string>() : "member";
  std::string link =
      invitation_page() + "#" + crypto::base64url_encode(json::dump(member(reservation, "invitation")));
  InvitationMessage m;
  m.subject = "Invitation to join " + name + " on Korvane";
  m.text = "You have been invited to " + name + " as a " + role + ".\n\nAccept your invitation: " + link +
           "\n\nThe page includes instructions for an existing installation and for installing Korvane. This "
           "one-use invitation gives access to the owner's Team server; your Korvane registration does not "
           "determine Team membership. Do not forward this link.\n\nThe invitation expires in seven days. Ask the "
           "owner for a replacement if it expires. You do not need a separate Team subscription. If you did not "
           "expect this invitation, ignore it.";
  return m;
}

Result<Json> workspace_send_invitation(std::string business_id, std::string workspace_id,
                                       std::string expected_endpoint, std::string sender_id, Json body,
                                       std::string request_id, std::optional<std::string> replace_id) {
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("Connect this business first");
  const Connection& c = **saved;
  auto scope = connection_account_scope(c);
  if (!scope) return fail(std::move(scope.error()));

  if (c.workspace_id != workspace_id) return fail(std::string(kInvitationChanged));
  auto expected = endpoint(expected_endpoint);
  if (!expected) return fail(std::move(expected.error()));
  auto host = endpoint(c.endpoint);
  if (!host) return fail(std::move(host.error()));
  if (*expected != *host || !valid_id(request_id) || (replace_id && !valid_id(*replace_id)))
    return fail(std::string(kInvitationChanged));

  if (auto gate = owner_gate(c); !gate) return fail(std::move(gate.error()));
  auto mail = mailbox(sender_id, business_id);
  if (!mail) return fail(std::move(mail.error()));
  auto python = find_bundled_python_main();
  if (!python) return fail(std::string(kNoRuntime));

  const std::string base = "/v1/workspaces/" + workspace_id + "/invitation-emails";
  auto session = secret(c.credential_ref);
  if (!session) return fail(std::move(session.error()));
  auto reserved = http(c.endpoint, replace_id ? base + "/" + *replace_id : base, "POST", *session, body, request_id);
  if (!reserved) return reserved;
  const Json& receipt = *reserved;
  if (member(receipt, "replayed") == true) return http(c.endpoint, base, "GET", *session);

  const Json& email = member(body, "email");
  if (!email.is_string()) return fail("Recipient missing");
  const std::string recipient = lower_ascii(unicode::trim_unicode_space(email.get_ref<const std::string&>()));
  const Json& invitation = member(receipt, "invitation");
  if (recipient.size() > 254 || has_control(recipient) || !text_is(member(receipt, "to"), recipient) ||
      member(receipt, "role") != member(body, "role") || !is_integer(member(invitation, "version"), 3) ||
      !text_is(member(invitation, "kind"), "server-account") ||
      !text_is(member(invitation, "workspaceId"), workspace_id))
    return fail(std::string(kDifferent));
  const Json& named = member(invitation, "endpoint");
  auto invited = endpoint(named.is_string() ? named.get_ref<const std::string&>() : std::string_view());
  if (!invited) return fail(std::move(invited.error()));
  if (*invited != *host) return fail(std::string(kDifferent));
  const Json& invitation_id = member(receipt, "invitationId");
  if (!invitation_id.is_string() || !valid_id(invitation_id.get_ref<const std::string&>()))
    return fail("Invalid invitation receipt");

  InvitationMessage message = invitation_message(receipt, body);
  Json document = std::move(*mail);
  document["to"] = recipient;
  document["subject"] = std::move(message.subject);
  document["text"] = std::move(message.text);

  if (auto gate = owner_gate(c); !gate) return fail(std::move(gate.error()));
  auto attempt = send_attempt(python_child(*python, kSenderProgram, false), document);
  const bool sent = attempt && *attempt;

  if (auto current = assert_connection_current(c); !current) return fail(std::move(current.error()));
  auto again = secret(c.credential_ref);
  if (!again) return fail(std::move(again.error()));
  return http(c.endpoint, base + "/" + invitation_id.get<std::string>(), "PATCH", *again,
              Json{{"requestId", request_id}, {"status", sent ? "sent" : "uncertain"}});
}

Result<OrderedJson> workspace_invitation_senders() {
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  auto accounts = email_accounts();
  if (!accounts) return fail(std::move(accounts.error()));
  OrderedJson senders = OrderedJson::array();
  for (const Json& account : *accounts) {
    const Json& id = member(account, "id");
    if (!id.is_string()) continue;
    // The first account with this id is the one a send would use.
    const Json* first = nullptr;
    for (const Json& a : *accounts) {
      if (member(a, "id") == id) {
        first = &a;
        break;
      }
    }
    auto box = account_mailbox(*first, id.get_ref<const std::string&>(), "");
    if (!box) continue;
    const Json& label = member(account, "label");
    OrderedJson sender = OrderedJson::object();
    sender["address"] = (*box)["address"];
    sender["id"] = id;
    sender["label"] = label.is_string() ? OrderedJson(label) : OrderedJson(nullptr);
    senders.push_back(std::move(sender));
  }
  if (auto check = boundary::check(); !check) return fail(std::move(check.error()));
  return senders;
}

Result<Json> personal_email_connection_test(Json draft) {
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  const std::string text = json::dump(draft);
  if (text.size() > kDraftLimit) return fail("Email settings are too large");
  auto python = find_bundled_python_main();
  if (!python) return fail(std::string(kNoRuntime));
  if (auto check = boundary::check(); !check) return fail(std::move(check.error()));

  auto spawned = process::spawn(python_child(*python, kConnectionTestProgram, true));
  if (!spawned) return fail("Cannot start the email connection test");
  process::Child& child = **spawned;
  if (!child.has_stdin()) {
    kill_and_reap(child);
    return fail("Email test input unavailable");
  }
  if (!child.write_stdin(text)) {
    kill_and_reap(child);
    return fail("Could not supply email settings");
  }
  child.close_stdin();
  process::UniqueFd out = child.take_stdout();

  // Polls the child every 100 ms, reading its output meanwhile so a flood
  // cannot stall it, and stops when the account changes.
  const auto deadline = process::Clock::now() + time_limit();
  std::string output;
  bool open = out.get() >= 0;
  bool read_failed = false;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      kill_and_reap(child);
      return fail("Email connection test stopped");
    }
    if (*ended) break;
    if (process::Clock::now() > deadline || !boundary::check()) {
      kill_and_reap(child);
      return fail(std::string(kTestTimedOut));
    }
    if (open) {
      auto more = drain(out.get(), output, kResultLimit + 1, 100ms);
      if (!more) read_failed = true, open = false;
      else open = *more;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  while (open && !read_failed && process::Clock::now() <= deadline) {
    auto more = drain(out.get(), output, kResultLimit + 1, 100ms);
    if (!more) read_failed = true;
    open = more && *more;
  }
  if (read_failed || open) return fail("Could not read email connection result");
  if (auto check = boundary::check(); !check) return fail(std::move(check.error()));
  if (output.size() > kResultLimit) return fail("Invalid email connection result");
  auto result = json::parse(output);
  if (!result) return fail("Email connection test failed");
  return std::move(*result);
}

}  // namespace korv::workspace_pilot
