#pragma once
// The IPC command table. Each subsystem registers its commands once at start
// with one line per command, which says where the body runs and what it
// touches (data/commands.cpp):
//
//   t.sync_off_window("rename_business", {"businessId", "name"}, &rename_business).changes(Store::Businesses);
//   t.sync("list_businesses", {}, &list_businesses).reads(Store::Config | Store::Businesses);
//
// sync_off_window: the body may wait (here on the business list's lock, which
// another copy may hold), so it runs on the task pool; sync: a quick body, on
// the window's thread; async: on the task pool, and the calls after it that
// share a store with it wait for its answer, as for a sync one. The stores it reads and changes (core/store_door.hpp)
// set the dispatcher's order; a line that names none touches everything. The
// parameter types of the body say how every argument is read from the call's
// payload:
//
// std::string text, bool, uint16_t/uint32_t, double f64, Json any value,
// std::vector<std::string> text list, std::vector<Json> JSON list, Bytes,
// records by their json::Record; std::optional<T> marks an optional argument.
// AppHandle&, Window& and managed states (is_managed_state) are supplied by
// the application and take no key. A body returns T or Result<T>; the value is
// written as JSON (void as null), except a string where the call's road takes
// one as it is (IpcCall::answer_string).
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/store_door.hpp"

namespace korv {

// The "bytes" argument type: an array of integers from 0 to 255.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// One call as the webview layer hands it over.
struct IpcCall {
  std::string command;
  std::string payload = "{}";                    // JSON text, unless bytes is set
  std::optional<std::vector<std::uint8_t>> bytes;  // a raw-bytes payload
  Window* window = nullptr;
  // Answers the call exactly once: the JSON text of the value, or the error text.
  std::function<void(Result<std::string>)> answer;
  // Set by a road that carries a string better as it is than as JSON text
  // (the page's): a body that answers a string answers here instead, and its
  // text is never written as JSON only to be read back.
  std::function<void(std::string)> answer_string;
  // Set by a road for a call the page had sent before the road out began
  // (its place kept for a POST still on its way, or a call waiting its
  // turn there): the dispatcher accepts it all the same.
  bool sent_before_quit = false;
  // When the dispatcher took it, on the wall clock (core/call_sent.hpp).
  std::int64_t sent_ns = 0;
};

// What a body answers: the JSON text of its value or, for a body that answers
// a string, the string itself.
struct Reply {
  std::string text;
  bool is_string = false;  // `text` is the string, not its JSON text

  static Reply json_text(std::string json) { return Reply{std::move(json), false}; }
  static Reply string(std::string s) { return Reply{std::move(s), true}; }
  // The JSON text, either way.
  std::string json() && { return is_string ? json::write(text) : std::move(text); }
};

// A reply's JSON text, for a caller that takes no string as it is.
inline Result<std::string> json_of(Result<Reply> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r).json();
}

// The arguments of one call, read lazily by key.
class CallArgs {
 public:
  CallArgs(const IpcCall& call, AppHandle& app);
  const IpcCall& call() const { return call_; }
  AppHandle& app() const { return app_; }
  // The raw text of the member with this key, or nullopt when absent (a
  // null payload has none). Fails for a bytes payload, and for a payload
  // that is neither an object nor null.
  Result<std::optional<std::string_view>> raw(std::string_view key) const;

 private:
  const IpcCall& call_;
  AppHandle& app_;
  std::vector<json::ObjectSlice> members_;
  std::optional<std::string> not_an_object_;  // why no key can be read
};

enum class CommandMode { Sync, Async };

// Where a sync command's body runs. Calls keep their order whatever their
// place (the dispatcher's rule); the place only says whether the body may
// hold the window's thread.
enum class BodyPlace {
  // Quick work: memory, the environment, a small bounded read of our own
  // files. Runs on the window's thread, at once when nothing before it shares
  // what it touches.
  Window,
  // Work that may wait: a lock another copy holds, a child, the network, the
  // keyring, a slow hash, a folder listing, writes that reach the disk. Runs
  // on the task pool; the window's thread stays free.
  OffWindow,
};

// A place a file command works on, read from its arguments: the path under
// `key`; with `name_key`, the item of that name in the folder under `key`
// (In) or beside the item under `key` (Beside). A place holds what is inside
// it. Entries: a listing, which reads a folder's entries and nothing deeper.
// An optional place (optional_place) absent from a call is no place: a call
// given none of its places touches no user file.
struct PlaceArg {
  enum class Kind : std::uint8_t { Path, In, Beside, Entries };
  std::string key;
  std::string name_key = {};
  Kind kind = Kind::Path;
  bool optional = false;
  PlaceArg(const char* path_key) : key(path_key) {}
  PlaceArg(std::string k, std::string n, Kind how) : key(std::move(k)), name_key(std::move(n)), kind(how) {}
};
inline PlaceArg optional_place(const char* path_key) {
  PlaceArg p(path_key);
  p.optional = true;
  return p;
}
inline PlaceArg place_in(std::string folder_key, std::string name_key) {
  return {std::move(folder_key), std::move(name_key), PlaceArg::Kind::In};
}
inline PlaceArg place_beside(std::string path_key, std::string name_key) {
  return {std::move(path_key), std::move(name_key), PlaceArg::Kind::Beside};
}
inline PlaceArg entries_of(std::string folder_key) { return {std::move(folder_key), {}, PlaceArg::Kind::Entries}; }

struct Command {
  std::string name;
  CommandMode mode;
  std::vector<std::string> keys;
  // Reads the arguments, runs the body and returns what it answers.
  std::function<Result<Reply>(const CallArgs&)> run;
  // Sync commands only.
  BodyPlace place = BodyPlace::Window;
  // The stores the body reads and changes: a call waits for the earlier calls
  // that change what it reads or changes, or read what it changes.
  Touches touches;
  // Where a user-file command works (its user-file half is ordered by these
  // places against other calls that have places, and by store otherwise);
  // empty: by store alone.
  std::vector<PlaceArg> places;
  // At a quit the call is no longer waited for: its body only waits for an
  // answer no page will read (a reply, a listing, a read). True for every
  // command that changes nothing.
  bool ends_at_quit = false;
  // Its answer may be beyond the size the page fetches (a file's content, an
  // image): a call starts only while the window has room for such answers.
  bool answers_large = false;
  // What a change accepted and never run keeps of its arguments when the
  // road out ends before its turn came (a save's text, where the user finds
  // it at the next start). Nothing for most.
  std::function<void(const CallArgs&)> keep_if_unrun;
  // What its group's default reads only to start, whole (Touches keeps of it
  // what the default does not also read while it runs): a line that names
  // its own reads still reads the rest of it to start.
  StoreSet group_start_reads;
  // Long work: the body waits on something outside the program for an open
  // time (a reply, a download, a sign-in in the browser). It holds the order
  // only until it has taken its inputs (store_door::inputs_taken); what it
  // changes afterwards is a store_door::ShortChange. At a quit it is let go.
  bool long_work = false;
  // The arguments that name its target: two calls of one turn group whose
  // values of these keys are the same keep their order whatever else they
  // hold (two turns of one chat, two pulls of one model). Long work with
  // target keys is in the one group "" (a chat's turns, sync or streamed).
  std::optional<std::string> turn_group;
  std::vector<std::string> target_keys;
  bool quit_drops() const { return long_work || ends_at_quit || (touches.named && touches.changes.empty()); }
};

// What a registration can add to the command it made. The first name a
// command is given where no default applies starts from nothing: a command
// that names only what it reads changes nothing.
class CommandRef {
 public:
  explicit CommandRef(Command& c) : command_(c) {}
  // What the body reads while it runs (a store named here and to start is
  // read while it runs).
  CommandRef& reads(StoreSet s) {
    start_named();
    Touches& t = command_.touches;
    run_reads_ = s;
    t.start_reads = (t.start_reads | command_.group_start_reads).without(s);
    t.reads = s | t.start_reads;
    return *this;
  }
  // What the body reads only to start (store_door::inputs_taken ends them).
  // A default's reads give way to it; this line's own .reads(…) does not.
  CommandRef& reads_to_start(StoreSet s) {
    start_named();
    Touches& t = command_.touches;
    t.start_reads |= s.without(run_reads_);
    t.reads |= s;
    return *this;
  }
  // Where a user-file command works (PlaceArg), by its argument keys.
  CommandRef& places(std::initializer_list<PlaceArg> p) {
    command_.places.assign(p.begin(), p.end());
    return *this;
  }
  CommandRef& changes(StoreSet s) {
    start_named();
    command_.touches.changes = s;
    return *this;
  }
  // A constant, or a reading of the machine: never waits, never holds back.
  CommandRef& touches_nothing() {
    start_named();
    command_.touches = Touches{{}, {}, true};  // a group's start reads too
    command_.group_start_reads = {};
    return *this;
  }
  CommandRef& ends_at_quit() {
    command_.ends_at_quit = true;
    return *this;
  }
  CommandRef& answers_large() {
    command_.answers_large = true;
    return *this;
  }
  // Long work (Command::long_work); `target`: the keys of its target.
  CommandRef& long_work(std::initializer_list<std::string> target = {}) {
    command_.long_work = true;
    if (target.size()) in_turn("", target);
    return *this;
  }
  // Keeps its order with the other calls of `group` (of the same target,
  // by these keys): Command::turn_group.
  CommandRef& in_turn(std::string group, std::initializer_list<std::string> target = {}) {
    command_.turn_group = std::move(group);
    command_.target_keys.assign(target.begin(), target.end());
    return *this;
  }
  CommandRef& keeps_if_unrun(std::function<void(const CallArgs&)> keep) {
    command_.keep_if_unrun = std::move(keep);
    return *this;
  }

 private:
  void start_named() {
    if (!command_.touches.named) command_.touches = Touches{{}, {}, true};
  }
  Command& command_;
  StoreSet run_reads_;  // what this line named with .reads(…)
};

namespace command_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {
  using type = T;
};

template <class P>
constexpr bool is_context() {
  using D = std::remove_cvref_t<P>;
  return std::is_same_v<D, AppHandle> || std::is_same_v<D, Window> || is_managed_state<D>::value;
}

template <class P>
constexpr std::size_t keyed_count() {
  return is_context<P>() ? 0 : 1;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key(std::string_view command, std::string_view key);
Result<Bytes> read_bytes(std::string_view raw);

template <class T>
Result<T> read_value(std::string_view raw) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return read_bytes(raw);
  } else {
    return json::read<T>(raw, json::ReadOptions{.positions = false});
  }
}

// One keyed argument.
template <class P>
Result<std::remove_cvref_t<P>> read_keyed(const CallArgs& args, std::string_view command, std::string_view key) {
  using D = std::remove_cvref_t<P>;
  auto raw = args.raw(key);
  if (!raw) return fail(invalid_args(key, command, raw.error()));
  if constexpr (is_optional<D>::value) {
    using Inner = typename is_optional<D>::type;
    if (!*raw || **raw == "null") return D{};
    auto v = read_value<Inner>(**raw);
    if (!v) return fail(invalid_args(key, command, v.error()));
    return D{std::move(*v)};
  } else {
    if (!*raw) return fail(invalid_args(key, command, missing_key(command, key)));
    auto v = read_value<D>(**raw);
    if (!v) return fail(invalid_args(key, command, v.error()));
    return std::move(*v);
  }
}

template <class P>
decltype(auto) context_value(const CallArgs& args) {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, AppHandle>) {
    return args.app();
  } else if constexpr (std::is_same_v<D, Window>) {
    return *args.call().window;
  } else {
    return args.app().states().template get<D>();
  }
}

template <class T>
Reply write_result(T&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::string>) return Reply::string(std::forward<T>(value));
  else return Reply::json_text(json::write(value));
}

template <class R>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class F>
struct signature : signature<decltype(&F::operator())> {};

// Reads every argument in declared order (stopping at the first failure),
// then calls the body.
template <class F, class... A, std::size_t... I>
Result<Reply> invoke(const F& body, const CallArgs& args, const std::string& command,
                     const std::vector<std::string>& keys, std::tuple<A...>*, std::index_sequence<I...>) {
  // Position of each parameter among the keyed ones.
  constexpr std::size_t n = sizeof...(A);
  constexpr std::array<std::size_t, n + 1> key_index = [] {
    std::array<std::size_t, n + 1> idx{};
    std::array<std::size_t, n> counts{keyed_count<A>()...};
    for (std::size_t i = 0; i < n; ++i) idx[i + 1] = idx[i] + counts[i];
    return idx;
  }();
  std::optional<std::string> error;
  std::tuple<std::optional<std::conditional_t<is_context<A>(), std::reference_wrapper<std::remove_cvref_t<A>>,
                                              std::remove_cvref_t<A>>>...>
      values;
  [[maybe_unused]] auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (error) return;
    using P = std::tuple_element_t<K, std::tuple<A...>>;
    if constexpr (is_context<P>()) {
      std::get<K>(values).emplace(std::ref(context_value<P>(args)));
    } else {
      auto v = read_keyed<P>(args, command, keys[key_index[K]]);
      if (!v) error = std::move(v.error());
      else std::get<K>(values).emplace(std::move(*v));
    }
  };
  (read_one(std::integral_constant<std::size_t, I>{}), ...);
  if (error) return fail(std::move(*error));

  using R = decltype(body(std::forward<A>(*std::get<I>(values))...));
  if constexpr (std::is_void_v<R>) {
    body(std::forward<A>(*std::get<I>(values))...);
    return Reply::json_text("null");
  } else if constexpr (is_result<R>::value) {
    auto r = body(std::forward<A>(*std::get<I>(values))...);
    if (!r) return fail(std::move(r.error()));
    if constexpr (std::is_void_v<typename is_result<R>::type>) return Reply::json_text("null");
    else return write_result(std::move(*r));
  } else {
    return write_result(body(std::forward<A>(*std::get<I>(values))...));
  }
}

}  // namespace command_detail

class CommandTable {
 public:
  // A sync command whose body is quick (BodyPlace::Window).
  template <class F>
  CommandRef sync(std::string name, std::initializer_list<std::string_view> keys, F body) {
    return CommandRef(add(std::move(name), CommandMode::Sync, keys, std::move(body)));
  }
  // A sync command whose body may wait (BodyPlace::OffWindow).
  template <class F>
  CommandRef sync_off_window(std::string name, std::initializer_list<std::string_view> keys, F body) {
    Command& c = add(std::move(name), CommandMode::Sync, keys, std::move(body));
    c.place = BodyPlace::OffWindow;
    return CommandRef(c);
  }
  template <class F>
  CommandRef async(std::string name, std::initializer_list<std::string_view> keys, F body) {
    return CommandRef(add(std::move(name), CommandMode::Async, keys, std::move(body)));
  }
  // A command that reads its own arguments through command_detail::read_keyed
  // (table-driven registrations such as forward::Row), so its refusals read
  // like every other command's.
  CommandRef add_command(Command c) { return CommandRef(insert(std::move(c))); }

  // Exact, whole-name match; null when absent.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  const std::map<std::string, Command, std::less<>>& all() const { return commands_; }

  // What the commands registered while it lives read and change, unless a
  // registration names its own: a subsystem's shared default. `start_reads`
  // are read only to start (CommandRef::reads_to_start), and kept by a
  // registration that names its own reads.
  class Defaults {
   public:
    Defaults(CommandTable& t, StoreSet reads, StoreSet changes, StoreSet start_reads = {})
        : table_(t), previous_(t.defaults_), previous_start_(t.default_start_reads_) {
      t.defaults_ = Touches{reads | start_reads, changes, true, start_reads.without(reads)};
      t.default_start_reads_ = start_reads;
    }
    ~Defaults() {
      table_.defaults_ = previous_;
      table_.default_start_reads_ = previous_start_;
    }
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

   private:
    CommandTable& table_;
    Touches previous_;
    StoreSet previous_start_;
  };
  // `start_reads`: what they read only to start (CommandRef::reads_to_start).
  Defaults touching(StoreSet reads, StoreSet changes, StoreSet start_reads = {}) {
    return Defaults(*this, reads, changes, start_reads);
  }

 private:
  template <class F>
  Command& add(std::string name, CommandMode mode, std::initializer_list<std::string_view> keys, F body) {
    using Sig = command_detail::signature<std::decay_t<F>>;
    using Args = typename Sig::args;
    std::vector<std::string> key_list(keys.begin(), keys.end());
    check_keys(name, key_list.size(), count_keyed(static_cast<Args*>(nullptr)));
    Command c{name, mode, key_list, {}};
    c.run = [body = std::move(body), name, key_list](const CallArgs& args) -> Result<Reply> {
      return command_detail::invoke(body, args, name, key_list, static_cast<Args*>(nullptr),
                                    std::make_index_sequence<std::tuple_size_v<Args>>{});
    };
    return insert(std::move(c));
  }
  template <class... A>
  static constexpr std::size_t count_keyed(std::tuple<A...>*) {
    return (std::size_t{0} + ... + command_detail::keyed_count<A>());
  }
  static void check_keys(const std::string& name, std::size_t given, std::size_t expected);
  Command& insert(Command c);

  std::map<std::string, Command, std::less<>> commands_;
  Touches defaults_;
  StoreSet default_start_reads_;
};

}  // namespace korv
