// Team invitation e-mail: the real python3 running the sender and the
// connection test against loopback mail servers (SMTP on 465 and 587, IMAP
// on 993, tls by a CA made per run) in the program's own network, so those
// ports are free whatever else runs here, a scripted host for the reservations,
// and a fake interpreter for exit codes, silence, floods and where the
// password goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "node/node_api.hpp"
#include "pilot_fixture.hpp"
#include "support/fake_node.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/own_network.hpp"
#include "workspace_pilot/bundled_python.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/team_invitation_email.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
using namespace std::chrono_literals;

// The accounts, the drafts and the mail servers share this password. Its text is distinctive
// enough that a plain search for it in files, arguments and requests finds a leak and nothing
// else.
constexpr const char* kPassword = "pw-Secret-7731";

// Sets up one complete, working invitation path that each test then bends in one place. A send
// reserves the invitation with a POST to the scripted host, runs the Python child to deliver it,
// and reports the outcome with a PATCH. Tests change the path through the secret store, through
// accounts and receipt_patch, or by replacing the interpreter; SetUp restores the working state
// before each test.
class Email : public PilotTest {
 public:
  LoopbackServer host{LoopbackServer::Scheme::Http};
  wp::Connection c;
  Json accounts = Json::parse(R"([{"id":"work","type":"imap","label":"Work"}])");
  Json receipt_patch = Json::object();  // merged into every reservation reply
  std::mutex mutex;
  // Idempotency keys the host has already accepted; a second POST with one of them is answered as
  // a replay and carries no invitation.
  std::set<std::string> seen_keys;
  TempDir scratch{"korv-email"};
  std::shared_ptr<process::Child> mail;
  std::unique_ptr<node::ScopedNodeRunner> settings;

  void SetUp() override {
    PilotTest::SetUp();
    ::setenv("SSL_CERT_FILE", test_certificates().ca_pem.c_str(), 1);
    c = connection("shop", host.origin(), true);
    save(c);
    // Answers a single Node call, the read of the email_accounts setting. Another command fails
    // with its name, so an unexpected dependency on Node shows up in the test's error.
    settings = std::make_unique<node::ScopedNodeRunner>([this](const std::vector<std::string>& args) -> Result<std::string> {
      if (read_node_args(args) == std::vector<std::string>{"settings-kv-get", "email_accounts"}) {
        std::lock_guard lock(mutex);
        // The setting's value is text that holds JSON, so an array is dumped into a string first.
        // Strings and null go through untouched, which lets a test supply "", null or broken text
        // as the stored value.
        Json data = accounts.is_string() || accounts.is_null() ? accounts : Json(accounts.dump());
        return Json{{"success", true}, {"data", data}}.dump();
      }
      return fail("unexpected Node call {}", args.at(0));
    });
    set_credentials("work", "IMAP_EMAIL", "owner@example.test", "IMAP_PASSWORD", "127.0.0.1", "465");
    host.route("GET", "/v1/workspaces/ws-1/capabilities", [this](const RecordedRequest&) {
      Json caps = capabilities_for(c, "owner");
      caps["emailInvitations"] = true;
      return ScriptedReply::json(200, caps.dump());
    });
    host.route("POST", "/v1/workspaces/ws-1/invitation-emails", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      std::string key = r.header("idempotency-key").value_or("");
      // insert reports false for a key seen before, so the first request reserves and later ones
      // with the same key are replays.
      if (!seen_keys.insert(key).second) return ScriptedReply::json(200, R"({"replayed":true})");
      Json body = Json::parse(r.body);
      std::string to = body.contains("email") ? body["email"].get<std::string>() : "";
      to.erase(0, to.find_first_not_of(' '));
      to.erase(to.find_last_not_of(' ') + 1);
      for (char& ch : to) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      Json reply = {{"replayed", false},
                    {"to", to},
                    {"invitationId", "inv-1"},
                    {"workspaceName", "Shop"},
                    {"invitation",
                     {{"version", 3}, {"kind", "server-account"}, {"workspaceId", "ws-1"}, {"endpoint", host.origin()}, {"code", "c"}}}};
      if (body.contains("role")) reply["role"] = body["role"];
      // Merged last so that it wins over the normal reply. Nested objects are merged by field:
      // {"invitation":{"version":2}} changes the version and keeps kind, workspace, endpoint and
      // code.
      reply.merge_patch(receipt_patch);
      return ScriptedReply::json(200, reply.dump());
    });
    host.route("GET", "/v1/workspaces/ws-1/invitation-emails", ScriptedReply::json(200, R"([{"id":"inv-1"}])"));
    // Echoes the body under "recorded", so a test can read the reported status straight from the
    // answer of send.
    host.route("PATCH", "/v1/workspaces/ws-1/invitation-emails/inv-1", [](const RecordedRequest& r) {
      return ScriptedReply::json(200, Json{{"recorded", Json::parse(r.body)}}.dump());
    });
    use_real_python();
  }
  void TearDown() override {
    stop_mail();
    wp::testing::set_email_time_limit(0ms);
    ::unsetenv("SSL_CERT_FILE");
    // The runner's callback captures this fixture and reads its members, so it is uninstalled
    // while they still exist.
    settings.reset();
    PilotTest::TearDown();
  }

  // Writes the four entries of one mail account. The ids gmail, outlook and imap use the bare key
  // names, others get the id appended: "work" with IMAP_EMAIL is stored under
  // skill_cred_IMAP_EMAIL_work, "gmail" with GMAIL_ADDRESS under skill_cred_GMAIL_ADDRESS.
  void set_credentials(const std::string& id, const std::string& address_key, const std::string& address,
                       const std::string& password_key, const std::string& host_name, const std::string& port) {
    const std::string suffix = id == "gmail" || id == "outlook" || id == "imap" ? "" : "_" + id;
    ASSERT_TRUE(store().set("skill_cred_" + address_key + suffix, address));
    ASSERT_TRUE(store().set("skill_cred_" + password_key + suffix, kPassword));
    ASSERT_TRUE(store().set("skill_cred_SMTP_HOST" + suffix, host_name));
    ASSERT_TRUE(store().set("skill_cred_SMTP_PORT" + suffix, port));
  }

  static std::filesystem::path python_path() {
    return NodeStandIn::shared().resource_dir() / "bundled-python" / "python3";
  }
  void use_real_python() {
    std::filesystem::create_directories(python_path().parent_path());
    // create_symlink throws if the path exists. remove takes away the link itself and leaves the
    // system's interpreter alone.
    std::filesystem::remove(python_path());
    std::filesystem::create_symlink("/usr/bin/python3", python_path());
  }
  // A stand-in interpreter: records its arguments, environment and input
  // in the scratch folder, then runs `behaviour` (shell).
  void use_fake_python(const std::string& behaviour) {
    // SetUp has left a link to /usr/bin/python3 here. Without the removal, the write below could
    // follow it to the system's interpreter.
    std::filesystem::remove(python_path());
    // The script's cat returns only at end of input, so `behaviour` starts after the caller has
    // closed the child's stdin. Each run overwrites the three files, which therefore describe the
    // latest run. The paths stand in single quotes and must not contain one.
    write_file(python_path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (scratch / "argv").string() + "'\nenv > '" +
                                  (scratch / "env").string() + "'\ncat > '" + (scratch / "stdin").string() + "'\n" +
                                  behaviour + "\n");
    ::chmod(python_path().c_str(), 0755);
  }

  // Starts the loopback mail servers: "" once they listen, else what they said.
  std::string start_mail(const std::string& refused = "") {
    process::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(KORV_TEST_SUPPORT_DIR) + "/../workspace_pilot/mail_stand_in.py",
              test_certificates().server_cert_pem.string(), test_certificates().server_key_pem.string(),
              (scratch / "mail.jsonl").string(), kPassword};
    // An optional last argument names a recipient that the SMTP servers turn down.
    if (!refused.empty()) o.args.push_back(refused);
    o.stdin_mode = process::Stdio::Pipe;
    o.stderr_mode = process::Stdio::Inherit;
    auto child = process::spawn(o);
    if (!child) return child.error();
    // Kept before the first line is read, so that stop_mail can end the child even when it never
    // reports ready.
    mail = *child;
    process::LineReader lines(mail->take_stdout());
    // The result has two layers: a failed read, and an empty optional at the end of the output.
    // Both become "no answer", while a line other than "ready" is returned as the reason.
    auto line = lines.next_line();
    if (line && *line && **line == "ready") return "";
    return line && *line ? **line : "no answer";
  }
  // Does nothing without a running child, so TearDown can call it for tests that never started the
  // servers.
  void stop_mail() {
    if (!mail) return;
    mail->close_stdin();
    (void)mail->kill();
    (void)mail->wait();
    mail.reset();
  }
  // Returns the logged events of one kind, or all of them for an empty name. A log file that does
  // not exist gives an empty list, so a check for "no events" means something only while the
  // servers are running.
  std::vector<Json> mail_events(const std::string& event = "") {
    std::vector<Json> out;
    std::ifstream in(scratch / "mail.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      if (event.empty() || e["event"] == event) out.push_back(e);
    }
    return out;
  }

  // The defaults carry small deviations that must be accepted: the endpoint ends in a slash the
  // saved connection does not have, and the address has outer spaces and capitals.
  Result<Json> send(const std::string& request_id = "req-1", Json body = Json::parse(R"({"email":"  Bob@Example.TEST ","role":"member"})")) {
    return wp::workspace_send_invitation("shop", "ws-1", host.origin() + "/", "work", std::move(body), request_id,
                                         std::nullopt);
  }
  std::vector<RecordedRequest> host_requests(const std::string& method) {
    std::vector<RecordedRequest> out;
    // Matches on part of the path, so the PATCH to a single invitation is counted too, while the
    // capabilities requests are left out.
    for (auto& r : host.requests())
      if (r.method == method && r.path.find("invitation-emails") != std::string::npos) out.push_back(r);
    return out;
  }
};

// A macro because GTEST_SKIP and ASSERT_EQ return from the function they stand in; inside a helper
// they would leave the helper and the test would run on. The optional argument goes to start_mail
// as the refused recipient.
#define NEED_MAIL(...)                                                                              \
  if (!own_network_error().empty()) GTEST_SKIP() << "mail ports 465, 587 and 993: " << own_network_error(); \
  ASSERT_EQ(start_mail(__VA_ARGS__), "") << "the mail servers did not start"

TEST_F(Email, SendsOneMessageOverTlsAndStartTls) {
  NEED_MAIL();
  for (const char* port : {"465", "587"}) {
    SCOPED_TRACE(port);
    // Port 465 speaks TLS from the first byte, port 587 starts in plain text and upgrades with
    // STARTTLS, so the two passes cover both ways into encryption.
    ASSERT_TRUE(store().set("skill_cred_SMTP_PORT_work", port));
    {
      std::lock_guard lock(mutex);
      // Makes each pass a first reservation. After the loop only the key of the second pass is
      // still known, which is why the repeat below uses req-587.
      seen_keys.clear();
    }
    auto answer = send(std::string("req-") + port);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["recorded"], Json::parse(std::string(R"({"requestId":"req-)") + port + R"(","status":"sent"})"));
  }
  auto messages = mail_events("message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["port"], 465);
  EXPECT_EQ(messages[1]["port"], 587);
  for (auto& m : messages) {
    EXPECT_EQ(m["to"], Json::array({"bob@example.test"}));
    const std::string data = m["data"];
    EXPECT_NE(data.find("Subject: Invitation to join Shop on Korvane"), std::string::npos) << data;
    EXPECT_NE(data.find("/join-team.html#"), std::string::npos);
    EXPECT_EQ(data.find(kPassword), std::string::npos);
  }
  EXPECT_TRUE(mail_events("quit").empty());  // the sender never sends QUIT

  // A repeated request id sends nothing and answers the host's list.
  auto again = send("req-587");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json::parse(R"([{"id":"inv-1"}])"));
  // Both counts are the same as before the repeat: no third message and no third status report.
  EXPECT_EQ(mail_events("message").size(), 2u);
  EXPECT_EQ(host_requests("PATCH").size(), 2u);
}

// A refused recipient and a failed login both leave the call itself successful, with "uncertain"
// recorded on the host. Delivery that cannot be confirmed is thus not reported as an error that
// would invite a blind retry.
TEST_F(Email, UndeliveredAttemptsAreUncertain) {
  NEED_MAIL("bob@example.test");
  auto refused = send("req-a");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["recorded"]["status"], "uncertain");
  // Changes the account's entry alone; the servers still expect kPassword, so the login fails
  // before a recipient is named.
  ASSERT_TRUE(store().set("skill_cred_IMAP_PASSWORD_work", "wrong"));
  auto wrong = send("req-b");
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ((*wrong)["recorded"]["status"], "uncertain");
  EXPECT_TRUE(mail_events("message").empty());
}

// The mail servers run although nothing may reach them: an attempted login or message would be
// logged, so the empty log at the end carries weight.
TEST_F(Email, ReservationMismatchOpensNoMailConnection) {
  NEED_MAIL();
  // Each row alters one field of an otherwise matching receipt. The invitation id of the last row
  // becomes a segment of the PATCH path, where the slash in "a/b" would address something else.
  struct Case {
    const char* patch;
    const char* message;
  } cases[] = {
      {R"({"to":"eve@example.test"})", "Server returned a different invitation; no email was sent"},
      {R"({"role":"owner"})", "Server returned a different invitation; no email was sent"},
      {R"({"invitation":{"version":2}})", "Server returned a different invitation; no email was sent"},
      {R"({"invitation":{"kind":"customer-account"}})", "Server returned a different invitation; no email was sent"},
      {R"({"invitation":{"workspaceId":"ws-2"}})", "Server returned a different invitation; no email was sent"},
      {R"({"invitation":{"endpoint":"http://127.0.0.1:1"}})", "Server returned a different invitation; no email was sent"},
      {R"({"invitationId":"a/b"})", "Invalid invitation receipt"},
  };
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.patch);
    receipt_patch = Json::parse(k.patch);
    // A new request id for each row, since a repeated one would get the replay answer, which has
    // no receipt to compare.
    auto answer = send("req-" + std::to_string(++n));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), k.message);
  }
  // The patch with the bad invitation id is still in place, yet the missing recipient is what gets
  // reported, so that check comes first.
  auto missing = send("req-x", Json::parse(R"({"role":"member"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Recipient missing");
  EXPECT_TRUE(mail_events().empty());
  EXPECT_TRUE(host_requests("PATCH").empty());
}

// The rows give in turn another workspace, another endpoint, a request id with a space, and a
// scheme that is not accepted. The body is empty throughout, so these refusals do not depend on a
// recipient.
TEST_F(Email, RefusesBeforeReserving) {
  struct Case {
    std::string workspace, endpoint, request, message;
  } cases[] = {
      {"ws-2", host.origin(), "req-1", "Workspace or invitation changed; reopen this operation"},
      {"ws-1", "http://127.0.0.1:1", "req-1", "Workspace or invitation changed; reopen this operation"},
      {"ws-1", host.origin(), "req 1", "Workspace or invitation changed; reopen this operation"},
      {"ws-1", "ftp://x", "req-1", std::string(wp::kUseHttps)},
  };
  for (auto& k : cases) {
    auto answer = wp::workspace_send_invitation("shop", k.workspace, k.endpoint, "work", Json::object(), k.request,
                                                std::nullopt);
    ASSERT_FALSE(answer) << k.endpoint;
    EXPECT_EQ(answer.error(), k.message);
  }
  // Everything else about this send is valid, so the missing interpreter alone stops it. The POST
  // count covers the rows above as well: a reservation made before these checks would stay on the
  // host without an e-mail behind it.
  std::filesystem::remove(python_path());
  auto no_runtime = send();
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error(), "The bundled email runtime is missing; repair this installation");
  EXPECT_TRUE(host_requests("POST").empty());
}

// The time limit of a row: long enough for a child that ends at once to do
// so on a busy machine, short for the child that hangs, which it cuts.
constexpr std::chrono::milliseconds kEndsAtOnce{60'000}, kHangs{500};

TEST_F(Email, PasswordOnlyOnTheChildsInputAndExitCodes) {
  // Exit code 0 means sent; another code or a child cut off by the limit means uncertain. The exec
  // matters: sleep replaces the shell, so ending the child ends the sleep as well and leaves no
  // process behind.
  struct Case {
    const char* behaviour;
    const char* status;
    std::chrono::milliseconds limit;
  } cases[] = {{"exit 0", "sent", kEndsAtOnce}, {"exit 2", "uncertain", kEndsAtOnce}, {"exec sleep 30", "uncertain", kHangs}};
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.behaviour);
    wp::testing::set_email_time_limit(k.limit);
    use_fake_python(k.behaviour);
    const auto started = std::chrono::steady_clock::now();
    auto answer = send("req-" + std::to_string(++n));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["recorded"]["status"], k.status);
    // The bound lies well under the 30 s sleep and well over the 500 ms limit, so it proves the
    // cut without depending on exact timing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the hanging child's 30 s were waited out";
  }
  // The files come from the last row, the hanging child, which had read its whole input before it
  // went to sleep.
  Json input = Json::parse(read_file(scratch / "stdin"));
  EXPECT_EQ(input["password"], kPassword);
  EXPECT_EQ(input["port"], 465);
  EXPECT_EQ(input["to"], "bob@example.test");
  EXPECT_EQ(read_file(scratch / "argv").find(kPassword), std::string::npos);
  EXPECT_EQ(read_file(scratch / "env").find(kPassword), std::string::npos);
  // The arguments were recorded one per line. The -I switch runs Python isolated from PYTHON*
  // variables and the user's site packages, -X utf8 fixes the text encoding, and -c passes the
  // program itself as an argument, where other processes can read it; hence the password goes
  // through stdin.
  EXPECT_NE(read_file(scratch / "argv").find("-I\n-X\nutf8\n-c\n"), std::string::npos);
  for (auto& e : std::filesystem::recursive_directory_iterator(data_folder())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find(kPassword), std::string::npos) << e.path();
    }
  }
  for (auto& r : host.requests()) EXPECT_EQ(r.body.find(kPassword), std::string::npos);
}

TEST_F(Email, ConnectionTestAgainstTheMailServers) {
  NEED_MAIL();
  // Builds a valid draft and merges one deviation into it. The password is set before the merge so
  // that a patch can replace it.
  auto draft = [](const char* patch) {
    Json d = Json::parse(R"({"type":"imap","email":"owner@example.test","imapHost":"127.0.0.1",
                             "smtpHost":"127.0.0.1","smtpPort":587})");
    d["password"] = kPassword;
    d.merge_patch(Json::parse(patch));
    return d;
  };
  const Json ok = Json::parse(R"({"ok":true,"message":"Connected to IMAP and SMTP. No email was sent."})");
  // Rejected settings are still a successful call whose answer says ok: false, with a text for the
  // user. The valid drafts name no IMAP port, so leaving it out is allowed, while 143 is refused.
  struct Case {
    const char* patch;
    Json answer;
  } cases[] = {
      {"{}", ok},
      {R"({"smtpPort":465})", ok},
      {R"({"password":"wrong"})",
       {{"ok", false},
        {"error", "Could not authenticate with IMAP and SMTP. Check the hosts, TLS ports, and password or app password."}}},
      {R"({"imapPort":143})", {{"ok", false}, {"error", "Use IMAP TLS port 993 and SMTP TLS port 465 or 587."}}},
      {R"({"email":"no-at-sign"})", {{"ok", false}, {"error", "Enter a valid email address."}}},
      {R"({"smtpHost":"bad host"})", {{"ok", false}, {"error", "Enter valid IMAP and SMTP hosts."}}},
      {R"({"type":"pop3"})", {{"ok", false}, {"error", "Choose a supported email account."}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.patch);
    auto answer = wp::personal_email_connection_test(draft(k.patch));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, k.answer);
  }
  // Shows that the servers were really contacted and the good answers were not given on form
  // alone.
  EXPECT_FALSE(mail_events("login").empty());
  Json big = draft("{}");
  // The padding alone is 16384 bytes and the other fields come on top. Unlike the rows above, this
  // is a failed call and not an ok: false answer.
  big["padding"] = std::string(16384, 'x');
  auto too_large = wp::personal_email_connection_test(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Email settings are too large");
}

TEST_F(Email, ConnectionTestChildOutcomes) {
  // Here the output decides and not the exit code: a valid answer followed by exit 3 is accepted,
  // the reverse of how a send judges its child. The third row writes 200000 bytes, which are
  // rejected as a result and not parsed as a broken one.
  struct Case {
    const char* behaviour;
    const char* error;  // nullptr: answers {"ok":true}
    std::chrono::milliseconds limit = kEndsAtOnce;
  } cases[] = {
      {R"(echo '{"ok":true}'; exit 3)", nullptr},
      {"echo not json", "Email connection test failed"},
      {"head -c 200000 /dev/zero | tr '\\0' x", "Invalid email connection result"},
      {"exec sleep 30", "Email connection test timed out or the account changed", kHangs},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.behaviour);
    wp::testing::set_email_time_limit(k.limit);
    use_fake_python(k.behaviour);
    // An empty draft is enough because the fake interpreter ignores it; the fields are judged by
    // the Python program and not before the child starts.
    auto answer = wp::personal_email_connection_test(Json::object());
    if (!k.error) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, (Json{{"ok", true}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.error);
    }
  }
  // The verified account changes while the child runs. The limit outlasts
  // the child: had the change gone unnoticed, the child would have ended
  // with no answer, a failure of another text.
  wp::testing::set_email_time_limit(60s);
  // The fake creates this file once it has read its input, so the other thread switches the
  // account while the child is running and not before.
  const auto running = scratch / "running";
  use_fake_python("touch '" + running.string() + "'; exec sleep 30");
  std::thread other([&] {
    wait_until([&] { return std::filesystem::exists(running); });
    verify(kAccountB);
  });
  auto switched = wp::personal_email_connection_test(Json::object());
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  other.join();
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Email connection test timed out or the account changed");
}

TEST_F(Email, SendersAndMailboxes) {
  // Legacy single accounts when Email Setup lists none.
  accounts = Json::array();
  ASSERT_TRUE(store().set("skill_cred_GMAIL_ADDRESS", "me@gmail.test"));
  ASSERT_TRUE(store().set("skill_cred_GMAIL_APP_PASSWORD", "app"));
  ASSERT_TRUE(store().set("skill_cred_IMAP_EMAIL", "me@imap.test"));
  // The imap account has an address but no password yet and is listed all the same, so the listing
  // asks for the address alone.
  auto legacy = wp::email_accounts();
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(Json(*legacy), Json::parse(R"([{"id":"gmail","label":"gmail","type":"gmail"},
                                           {"id":"imap","label":"imap","type":"imap"}])"));
  // An empty string and null both count as nothing stored and fall back to the legacy accounts,
  // unlike the broken text at the end of this test.
  for (Json stored : {Json(""), Json(nullptr)}) {
    accounts = stored;
    EXPECT_EQ(wp::email_accounts()->size(), 2u);
  }
  auto gmail = wp::mailbox("gmail", "");
  ASSERT_TRUE(gmail) << gmail.error();
  // No SMTP entries were stored for this account: a gmail account brings its own host and port.
  EXPECT_EQ(*gmail, Json::parse(R"({"address":"me@gmail.test","host":"smtp.gmail.com","password":"app","port":465})"));

  accounts = Json::parse(R"([{"id":"work","type":"imap","label":"Work"},{"id":"gmail","type":"imap"},
                             {"type":"imap"},{"id":"x","type":"pop3"},{"id":"a b","type":"imap"}])");
  ASSERT_TRUE(store().set("skill_cred_IMAP_PASSWORD", "pw"));
  ASSERT_TRUE(store().set("skill_cred_SMTP_HOST", "mail.test"));
  ASSERT_TRUE(store().set("skill_cred_SMTP_PORT", "+587"));
  auto senders = wp::workspace_invitation_senders();
  ASSERT_TRUE(senders) << senders.error();
  EXPECT_EQ(senders->dump(), R"([{"address":"owner@example.test","id":"work","label":"Work"},)"
                             R"({"address":"me@imap.test","id":"gmail","label":null}])");

  // The port must match as text, so a space on either side is refused. 65536587 is 1000 * 65536 +
  // 587 and would turn into the valid 587 if it were cut down to 16 bits.
  struct Case {
    const char* host;
    std::string port;
    const char* error;  // nullptr: resolves
  } cases[] = {
      {"127.0.0.1", "465", nullptr},
      {"127.0.0.1", "587", nullptr},
      {"127.0.0.1", " 587", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
      {"127.0.0.1", "587 ", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
      {"127.0.0.1", "25", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
      {"127.0.0.1", "65536587", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
      {"mail host", "465", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
      {"", "465", "Configure an SMTP host and TLS port 465 or 587 in Email Setup"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(std::string(k.host) + "|" + k.port);
    ASSERT_TRUE(store().set("skill_cred_SMTP_HOST_work", k.host));
    ASSERT_TRUE(store().set("skill_cred_SMTP_PORT_work", k.port));
    auto box = wp::mailbox("work", "");
    if (!k.error) {
      ASSERT_TRUE(box) << box.error();
      EXPECT_EQ((*box)["port"], std::stoi(k.port));
    } else {
      ASSERT_FALSE(box);
      EXPECT_EQ(box.error(), k.error);
    }
  }
  // 253 characters is the longest host name DNS allows in text form, so the limit is tested on
  // both sides.
  for (std::size_t size : {253u, 254u}) {
    ASSERT_TRUE(store().set("skill_cred_SMTP_HOST_work", std::string(size, 'h')));
    ASSERT_TRUE(store().set("skill_cred_SMTP_PORT_work", "465"));
    EXPECT_EQ(wp::mailbox("work", "").has_value(), size == 253) << size;
  }
  EXPECT_EQ(wp::mailbox("a b", "").error(), "Choose an account from Email Setup");
  EXPECT_EQ(wp::mailbox("nobody", "").error(), "Choose an account from Email Setup");
  // This id is in the list but has the type pop3, so the answer differs from that for an id that
  // cannot be found.
  EXPECT_EQ(wp::mailbox("x", "").error(), "Unsupported email account");
  // The address contains the DEL control character and is treated like an account that was never
  // finished.
  ASSERT_TRUE(store().set("skill_cred_IMAP_EMAIL_work", "owner\x7f@example.test"));
  EXPECT_EQ(wp::mailbox("work", "").error(), "Finish configuring this account in Settings → Email Setup");

  auto keys = wp::account_keys("imap", "work");
  ASSERT_TRUE(keys);
  // The order of the keys matters to callers that use the index: the address comes first and the
  // SMTP port is at index 3.
  EXPECT_EQ((*keys)[0], "IMAP_EMAIL_work");
  EXPECT_EQ((*keys)[3], "SMTP_PORT_work");
  EXPECT_EQ(wp::account_keys("outlook", std::string(101, 'a')).error(), "Choose an account from Email Setup");

  // Passed through as raw text by the fixture's runner, so the parse of the stored setting is what
  // fails.
  accounts = Json("{not a list");
  EXPECT_EQ(wp::email_accounts().error(), "Email Setup is invalid");
}

TEST(EmailMessage, NameRoleAndLink) {
  Json receipt = {{"workspaceName", "A\nB" + std::string(150, 'n')},
                  {"invitation", {{"version", 3}, {"kind", "server-account"}}}};
  auto m = wp::invitation_message(receipt, Json::object());
  // The newline is removed before the name is cut to 100 characters: "AB" plus 98 of the 150 n's.
  // Cutting first would leave 97. A line break kept in the subject could start a new mail header.
  EXPECT_EQ(m.subject, "Invitation to join AB" + std::string(98, 'n') + " on Korvane");
  // The second argument names no role, so the text falls back to "member".
  EXPECT_TRUE(m.text.starts_with("You have been invited to AB" + std::string(98, 'n') + " as a member.\n\n"));
  EXPECT_FALSE(m.text.ends_with("\n"));
  auto hash = m.text.find("/join-team.html#");
  ASSERT_NE(hash, std::string::npos);
  // The marker "/join-team.html#" is 16 characters long, and the code runs from there to the end
  // of the line. It is Base64 without padding: the 37 bytes of JSON take 50 characters, and the
  // two trailing '=' are left off.
  EXPECT_EQ(m.text.substr(hash + 16, m.text.find("\n", hash) - hash - 16),
            "eyJraW5kIjoic2VydmVyLWFjY291bnQiLCJ2ZXJzaW9uIjozfQ");  // {"kind":"server-account","version":3}
  // An empty receipt still gives a complete message, with "Team workspace" in place of the name.
  auto unnamed = wp::invitation_message(Json::object(), Json{{"role", "viewer"}});
  EXPECT_EQ(unnamed.subject, "Invitation to join Team workspace on Korvane");
  EXPECT_NE(unnamed.text.find("as a viewer."), std::string::npos);
}

// Both copies exist at first, so the first check is about precedence. Moving the executable to a
// folder without a copy brings in the resource folder, and without that nothing is found although
// both files are still on disk. The files are empty, so finding one does not depend on its
// content.
TEST(BundledPython, BesideTheExecutableFirst) {
  TempDir root{"korv-python"};
  write_file(root / "bin" / "bundled-python" / "python3", "");
  write_file(root / "res" / "bundled-python" / "python3", "");
  node::LocationInputs in;
  in.exe = root / "bin" / "korvane";
  in.resource_dir = root / "res";
  EXPECT_EQ(wp::find_bundled_python_main(in), (root / "bin" / "bundled-python" / "python3").string());
  in.exe = root / "elsewhere" / "korvane";
  EXPECT_EQ(wp::find_bundled_python_main(in), (root / "res" / "bundled-python" / "python3").string());
  in.resource_dir.reset();
  EXPECT_FALSE(wp::find_bundled_python_main(in));
}

}  // namespace
}  // namespace korv::test
