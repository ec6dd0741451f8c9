/*
 * Holds the in-memory store and the libsecret store to one contract: a missing entry is a success
 * without a value, and a failure is an error, never the one for the other. get therefore returns a
 * result around an optional, which is why values are read with two dereferences. The registry
 * tests cover swapping the store that the rest of the program reaches through secrets::store().
 * Two cases need surroundings of their own: the unreachable service runs in a child process, and
 * the locked keyring runs in a private D-Bus session where this test program starts itself again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

using namespace korv;
using secrets::MemorySecretStore;

namespace {

// Values that a naive C-string or text-only path would damage.
const std::vector<std::string> kAwkwardValues = {
    "plain",
    "",
    std::string("nul\0inside", 10),
    "ünïcødé ✓ \xF0\x9F\x94\x91",
    "line one\nline two\r\n",
    std::string(64 * 1024, 'k'),
};

}  // namespace

TEST(MemorySecretStore, MissingIsNulloptAndEntriesRoundTrip) {
  MemorySecretStore store;
  auto missing = store.get("nobody");
  // The outer check says that the call worked, the inner one that no entry was found.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Each value replaces the one before it under the same name, so leftovers of a longer value
  // would show. The ten-byte value has its NUL after three bytes, and a C-string path would give
  // back "nul".
  for (const auto& value : kAwkwardValues) {
    ASSERT_TRUE(store.set("acct", value));
    auto read = store.get("acct");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, value);
  }
  ASSERT_TRUE(store.remove("acct"));
  EXPECT_FALSE(store.get("acct")->has_value());
  EXPECT_TRUE(store.remove("acct")) << "removing a missing entry succeeds";
}

TEST(MemorySecretStore, InjectedFailuresHitOnlyWhatTheyName) {
  struct Case {
    MemorySecretStore::Op op;
    const char* label;
  };
  const std::vector<Case> cases = {
      {MemorySecretStore::Op::Get, "get"},
      {MemorySecretStore::Op::Set, "set"},
      {MemorySecretStore::Op::Remove, "remove"},
      {MemorySecretStore::Op::List, "list"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySecretStore store;
    ASSERT_TRUE(store.set("a", "1"));
    store.fail_next(c.op, 2, "store offline");
    // Brings the four operations to one result type so that one loop can check them all. For get
    // and list just the error matters here, and a value is dropped.
    auto call = [&]() -> Status {
      switch (c.op) {
        case MemorySecretStore::Op::Get: {
          auto r = store.get("a");
          if (!r) return std::unexpected(r.error());
          return {};
        }
        case MemorySecretStore::Op::Set: return store.set("a", "2");
        case MemorySecretStore::Op::Remove: return store.remove("a");
        case MemorySecretStore::Op::List: {
          auto r = store.accounts_with_prefix("a");
          if (!r) return std::unexpected(r.error());
          return {};
        }
      }
      return {};
    };
    for (int i = 0; i < 2; ++i) {
      auto r = call();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "store offline");
    }
    // The failing set tried to write "2" and the failing remove tried to delete the entry; finding
    // "1" shows that neither took effect before the error was returned.
    EXPECT_EQ(store.peek("a"), "1") << "a failed call changes nothing";
    EXPECT_TRUE(call()) << "only the next two calls fail";
  }

  MemorySecretStore store;
  // This failure is tied to an operation and an account together: the next lines show that another
  // account, and another operation on the same account, are not hit.
  store.fail_account(MemorySecretStore::Op::Set, "locked", "denied");
  EXPECT_EQ(store.set("locked", "x").error(), "denied");
  EXPECT_TRUE(store.set("other", "x"));
  EXPECT_TRUE(store.get("locked")) << "other operations on the account still work";
  store.clear_failures();
  EXPECT_TRUE(store.set("locked", "x"));
  // The log includes the refused call, so the first set:locked is in it, and clear_failures does
  // not empty it.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"set:locked", "set:other", "get:locked", "set:locked"}));
}

TEST(SecretStoreRegistry, InstalledStoreServesCallsAndScopeRestoresThePrevious) {
  auto outer = std::make_shared<MemorySecretStore>();
  auto inner = std::make_shared<MemorySecretStore>();
  {
    secrets::ScopedSecretStore scope_outer(outer);
    ASSERT_TRUE(secrets::store().set("k", "outer"));
    {
      secrets::ScopedSecretStore scope_inner(inner);
      ASSERT_TRUE(secrets::store().set("k", "inner"));
    }
    // The end of the inner scope must bring back the outer store, not the default one. Both stores
    // use the same key, so a mix-up would show in the value.
    EXPECT_EQ(**secrets::store().get("k"), "outer");
  }
  EXPECT_EQ(outer->peek("k"), "outer");
  EXPECT_EQ(inner->peek("k"), "inner");
  EXPECT_EQ(dynamic_cast<MemorySecretStore*>(&secrets::store()), nullptr) << "the default store is back";
}

TEST(SecretStoreRegistry, SwappingWhileOtherThreadsCallIsSafe) {
  auto first = std::make_shared<MemorySecretStore>();
  secrets::ScopedSecretStore scope(first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The reference is used after the call returns, while the main thread may already have
        // installed another store, so a replaced store has to stay usable for callers that still
        // hold it. Only success is checked and not the value, because each round may meet a
        // different store.
        auto& store = secrets::store();
        ASSERT_TRUE(store.set(fmt::format("t{}", t), std::to_string(i)));
        ASSERT_TRUE(store.get(fmt::format("t{}", t)));
      }
    });
  }
  for (int i = 0; i < 200; ++i) secrets::install(std::make_shared<MemorySecretStore>());
  // The callers loop until this is set, so it has to come before the joins, or they would never
  // return.
  stop = true;
  for (auto& c : callers) c.join();
}

// Without a reachable Secret Service a lookup is an error, never "missing":
// callers treat missing as empty and would otherwise hide the failure.
TEST(LibsecretStoreDeathTest, UnreachableServiceIsAnErrorNotAMissingEntry) {
  // In this style the child starts the test program afresh and does not carry on from a fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bus address is changed in the child alone and before the store is made, so the session of
  // the other tests is untouched. The child exits with 0 only if both get and set failed with a
  // text, and the pattern then requires that text on standard error. std::_Exit ends it without
  // running destructors or exit handlers.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korv-test-bus", 1);
        secrets::LibsecretStore store;
        auto got = store.get("anything");
        auto set = store.set("anything", "v");
        if (got || set || got.error().empty() || set.error().empty()) std::_Exit(1);
        std::fprintf(stderr, "error: %s\n", got.error().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "error: .+");
}

// Against the gnome-keyring of the test session.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_REQUIRE_REAL_KEYRING();
    // The process id and the clock reading keep the names apart from those of test programs
    // running at the same time and from anything left by an earlier run, since all of them share
    // one keyring.
    prefix_ = fmt::format("korv-test-{}-{}-", ::getpid(),
                          std::chrono::steady_clock::now().time_since_epoch().count());
  }
  void TearDown() override {
    // Runs after a failed ASSERT too. The result is ignored because many of these entries are
    // already gone, or were never stored.
    for (const auto& account : used_) (void)store_.remove(account);
  }
  // The name is noted before the caller can store anything under it, so the entry is cleaned up
  // however early the test stops. Not for use from several threads, since it appends to used_
  // without a lock.
  std::string account(std::string_view name) {
    used_.push_back(prefix_ + std::string(name));
    return used_.back();
  }
  // The input goes in through standard input, which is where secret-tool reads the secret it is to
  // store. If the tool cannot be run, the test is marked as failed and an empty Output comes back,
  // so callers can go straight to their own checks.
  static process::Output secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    process::SpawnOptions options{.program = "secret-tool", .args = std::move(args)};
    options.stdin_mode = process::Stdio::Pipe;
    auto out = process::run(options, std::chrono::steady_clock::now() + std::chrono::seconds(20), input);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : process::Output{};
  }

  secrets::LibsecretStore store_;
  std::string prefix_;
  std::vector<std::string> used_;
};

TEST_F(RealKeyring, StoresReadsReplacesAndRemovesEntries) {
  const auto acct = account("roundtrip");
  auto missing = store_.get(acct);
  ASSERT_TRUE(missing) << "the session keyring must work here: " << missing.error();
  EXPECT_FALSE(missing->has_value());

  // Every turn after the first overwrites an existing entry, so this covers replacing as well as
  // storing.
  for (const auto& value : kAwkwardValues) {
    auto stored = store_.set(acct, value);
    ASSERT_TRUE(stored) << stored.error();
    auto read = store_.get(acct);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, value);
  }
  ASSERT_TRUE(store_.remove(acct));
  auto gone = store_.get(acct);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(store_.remove(acct)) << "removing a missing entry succeeds";
}

TEST_F(RealKeyring, EntriesAreKeyedByServiceAndUsernameLikeOtherDesktopPrograms) {
  const auto ours = account("ours");
  ASSERT_TRUE(store_.set(ours, "from-us"));
  // A separate program does the lookup, so this checks the attributes the entry really has in the
  // keyring, not just that the store can find its own entries. It also fixes "korvane" as the
  // service name used by default.
  auto looked_up = secret_tool({"lookup", "service", "korvane", "username", ours});
  EXPECT_EQ(looked_up.status.code, 0) << looked_up.err;
  EXPECT_EQ(looked_up.out, "from-us");

  const auto theirs = account("theirs");
  auto stored = secret_tool({"store", "--label=test", "service", "korvane", "username", theirs}, "from-tool");
  ASSERT_EQ(stored.status.code, 0) << stored.err;
  // The other direction: an entry written by another program with the same two attributes is found
  // by the store.
  EXPECT_EQ(store_.get(theirs).value(), "from-tool");

  // Same account name under another service is a different entry.
  secrets::LibsecretStore other_service("korv-test-other-service");
  // value() throws if the result is an error, so a failing lookup cannot pass for a missing entry
  // here.
  EXPECT_FALSE(other_service.get(ours).value().has_value());
}

// The store takes names as C strings: a name holding a NUL byte would be
// the owner's entry cut short. Both stores refuse it and touch nothing.
TEST_F(RealKeyring, AnEntryNameHoldingANulIsRefusedAndReachesNoOtherEntry) {
  const auto owner = account("owner");
  // The length of 6 counts the NUL and the five characters after it. Without it the string would
  // end at the NUL, cut would equal owner, and the test would check nothing.
  const std::string cut = owner + std::string("\0-evil", 6);
  MemorySecretStore memory;
  for (secrets::SecretStore* store : {static_cast<secrets::SecretStore*>(&store_), static_cast<secrets::SecretStore*>(&memory)}) {
    SCOPED_TRACE(store == &memory ? "in memory" : "libsecret");
    ASSERT_TRUE(store->set(owner, "kept"));
    const std::string refused = "error: " + std::string(secrets::kNameHoldsNul);
    // Turns results of different types into one kind of text, so that a call which wrongly
    // succeeds shows up as "done" in the failure message.
    auto text = [](const auto& r) { return r ? std::string("done") : "error: " + r.error(); };
    EXPECT_EQ(text(store->set(cut, "evil")), refused);
    // If the name were cut at the NUL, the set above would have replaced this value with "evil",
    // and the remove further down would have deleted the entry.
    EXPECT_EQ(store->get(owner).value(), "kept");
    EXPECT_EQ(text(store->get(cut)), refused);
    EXPECT_EQ(text(store->remove(cut)), refused);
    EXPECT_EQ(store->get(owner).value(), "kept");
    // The same name without the NUL is an entry of its own.
    const auto other = account("owner-evil");
    EXPECT_TRUE(store->set(other, "other"));
    EXPECT_EQ(store->get(owner).value(), "kept");
  }
}

TEST_F(RealKeyring, ConcurrentCallersKeepTheirOwnEntries) {
  std::vector<std::string> accounts;
  // The names are made before any thread starts, because account() changes the shared used_ list.
  for (int t = 0; t < 4; ++t) accounts.push_back(account(fmt::format("thread{}", t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread has a store object and an entry of its own, so any interference has to come from
    // beneath them. A value such as "2-7" names its thread and round, so reading another thread's
    // entry or an older value counts as a failure.
    threads.emplace_back([&, t] {
      secrets::LibsecretStore store;
      for (int i = 0; i < 10; ++i) {
        const std::string value = fmt::format("{}-{}", t, i);
        if (!store.set(accounts[t], value)) ++failures;
        auto read = store.get(accounts[t]);
        if (!read || !*read || **read != value) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A locked keyring must not look empty: callers treat a missing entry as "no
// key" and would act on that. The check needs a session of its own (locking
// the shared one would disturb the tests running beside it); the test program
// runs itself inside it.
TEST(LockedKeyring, EntriesOfALockedCollectionAreErrorsNotMissing) {
  KORV_REQUIRE_REAL_KEYRING();
  test::TempDir home;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The order matters. The folders are set first so that the daemon keeps its keyring in the
  // temporary home, the entry is stored while the collection is open, and the lock comes after
  // that. The trap stops the daemon when the script exits, and set -e ends it at the first failing
  // step. The inner limit of 60 s is shorter than the 90 s outside, so the inner run is cut off
  // first.
  const std::string script = R"(set -e
export XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf korv-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
printf stored | secret-tool store --label=t service korvane username locked-entry
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
trap 'kill "$pid" 2>/dev/null || true' EXIT
timeout 60 "$2" --gtest_filter=DISABLED_InsideLockedKeyring.* --gtest_also_run_disabled_tests
)";
  // The second "sh" becomes $0 of the script, which makes the home folder $1 and this test program
  // $2.
  process::SpawnOptions options{.program = "dbus-run-session",
                                .args = {"--", "sh", "-c", script, "sh", home.path().string(), self.string()}};
  // No display for anything this session starts: an unlock prompt would wait forever.
  options.env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto out = process::run(options, std::chrono::steady_clock::now() + std::chrono::seconds(90));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0) << out->out << out->err;
  // A run whose filter matches no test also exits with 0, so the exit code alone would not notice
  // if the inner test were renamed. This line proves that it ran.
  EXPECT_NE(out->out.find("[       OK ] DISABLED_InsideLockedKeyring.Checks"), std::string::npos) << out->out;
}

// Disabled: the inner half of LockedKeyring.EntriesOfALockedCollectionAreErrorsNotMissing,
// which runs it in a session of its own whose keyring it has locked.
TEST(DISABLED_InsideLockedKeyring, Checks) {
  secrets::LibsecretStore store;
  auto locked = store.get("locked-entry");
  ASSERT_FALSE(locked) << "a locked entry read as " << (locked->has_value() ? "a value" : "missing");
  EXPECT_NE(locked.error().find("locked"), std::string::npos) << locked.error();

  // A name with no entry has to stay plainly missing even while the collection is locked, so the
  // store cannot simply report an error for every lookup.
  auto never_stored = store.get("never-stored");
  ASSERT_TRUE(never_stored) << never_stored.error();
  EXPECT_FALSE(never_stored->has_value());

  auto stored = store.set("new-entry", "v");
  ASSERT_FALSE(stored);
  // Adding an entry to the locked collection must fail, but just some text is asked for here and
  // not the word "locked".
  EXPECT_FALSE(stored.error().empty());

  // Follows the same split as get: an entry that exists but is locked is an error, and one that
  // was never there counts as removed.
  auto removed = store.remove("locked-entry");
  ASSERT_FALSE(removed) << "a kept entry is not reported as removed";
  EXPECT_NE(removed.error().find("locked"), std::string::npos) << removed.error();
  EXPECT_TRUE(store.remove("never-stored")) << "nothing to remove is still success";
}
