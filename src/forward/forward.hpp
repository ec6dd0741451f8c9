#pragma once
// Table-driven forwarding to the Node program. A forwarding command is one
// row of data: its name, its Node method, its arguments in read order with
// how each becomes a text, and how the reply becomes the answer.
//
//   using namespace korv::forward;
//   register_rows(t, {
//     {"plaid_link_token_create", "plaid-link-token-create", {opt_text("businessId", "default")}, answer_data,
//      changes_records},
//     {"plaid_accounts_list", "plaid-accounts-list",
//      {opt_text("businessId"), opt_text("itemId"), opt_bool("visibleOnly", "")}, answer_data, reads_records},
//     {"crm_stale_deals", "crm-stale-deals", {opt_u32("days", "7"), opt_text("businessId")}, answer_data,
//      reads_records},
//     Row{"crm_business_update", "crm-business-update", {text("id"), json_value("data")}, answer_null,
//         changes_records}.send_order({1, 0}),
//     {"crm_brevo_sync_contacts", "crm-brevo-sync-contacts", {json_value("data").spilled()}, answer_data,
//      changes_records},
//     Row{"crm_businesses_list", "crm-businesses-list", {}, answer_data, reads_records}
//         .on_pool("Business list worker failed: {}"),
//   });
//
// Every row names what its Node method touches beside what every Node child
// reads (kNodeChildReads; its environment only to start), as its fifth member: the records it reads
// (reads_records), the records it changes (changes_records), or its own
// RowTouches. A row that names nothing touches everything.
//
// Every row becomes an asynchronous command. The body:
//  1. reads each argument by its key through the command table's reader, in
//     read order, so a refusal carries the standard "invalid args" text and
//     no Node call is made;
//  2. encodes it: a text as given; a JSON value as compact JSON with sorted
//     keys (json::dump); a boolean "1", or `when_false` ("0" unless given);
//     a u32 in decimal; an absent optional as `absent` ("" unless given),
//     or not at all when the argument is `omitted_when_absent()`;
//     A row's `checked_by` function then sees the encoded texts and may
//     refuse the call before anything is written;
//  3. sends the texts after the method, in `send` order when given (indices
//     into the read order, each used once) and else in read order;
//  4. calls node::run_node_api once (which routes worker methods itself and
//     keeps texts off the command line: node/node_args.hpp; a `spilled()`
//     one goes through a file when longer than 2000 bytes, a `secret()` one
//     always, and any one that cannot travel inline whatever the row says) and
//     hands the reply to the row's unwrap function, whose result is the
//     answer's JSON text or the error text, passed on unchanged.
//
// Unwrap functions take the reply text and return the answer's JSON text:
// answer_data / answer_null / answer_text below ("Parse error: {}"), the
// response_* pair ("Failed to parse response: {}"), or one of the caller's
// own with the same signature.
//
// Rows keep string_views: write their texts as string literals.
//
// Testing rows: tests/support/forward_harness.hpp drives the real table
// through dispatch::Dispatcher with a FakeNode that records each argument list
// (spilled files by content) and returns a canned reply; end-to-end cases run
// against the stand-in Node program, whose records show argv, spilled
// contents (kvmsg) and the mode (one-shot or rpc).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/store_door.hpp"
#include "node/node_touches.hpp"

namespace korv {
class CommandTable;
}

namespace korv::forward {

// What every one-shot Node child reads besides its method's own records: what
// its environment is built from (node::kChildEnvironmentReads, read only to
// start), and while it runs what the credential service answers it (its
// skill keys and its business-access questions).
inline constexpr StoreSet kNodeRunReads = node::kCredentialServiceReads;
inline constexpr StoreSet kNodeChildReads = node::kChildEnvironmentReads | kNodeRunReads;

enum class Kind : std::uint8_t { Text, OptText, Json, OptJson, Bool, OptBool, OptU32 };

struct Arg {
  std::string_view key;
  Kind kind = Kind::Text;
  std::string_view absent = {};        // optional kinds: sent when the key is missing or null
  std::string_view when_false = "0";   // boolean kinds: sent for false
  bool spill = false;                  // longer than 2000 bytes: through a file
  bool secret = false;                 // a credential: always through a file, never on a command line
  bool omit_absent = false;            // absent: no element at all
  std::string_view when_true = "1";    // boolean kinds: sent for true

  constexpr Arg spilled() const {
    Arg a = *this;
    a.spill = true;
    return a;
  }
  constexpr Arg secret_text() const {
    Arg a = *this;
    a.secret = true;
    return a;
  }
  constexpr Arg omitted_when_absent() const {
    Arg a = *this;
    a.omit_absent = true;
    return a;
  }
};

constexpr Arg text(std::string_view key) { return {key, Kind::Text}; }
constexpr Arg opt_text(std::string_view key, std::string_view absent = {}) { return {key, Kind::OptText, absent}; }
constexpr Arg json_value(std::string_view key) { return {key, Kind::Json}; }
constexpr Arg opt_json(std::string_view key, std::string_view absent) { return {key, Kind::OptJson, absent}; }
constexpr Arg boolean(std::string_view key, std::string_view when_false = "0") {
  return {key, Kind::Bool, {}, when_false};
}
// Absent sends the same text as false.
constexpr Arg opt_bool(std::string_view key, std::string_view when_false = "0") {
  return {key, Kind::OptBool, when_false, when_false};
}
// "true" or "false"; absent sends `absent`.
constexpr Arg opt_bool_word(std::string_view key, std::string_view absent) {
  Arg a{key, Kind::OptBool, absent, "false"};
  a.when_true = "true";
  return a;
}
constexpr Arg opt_u32(std::string_view key, std::string_view absent) { return {key, Kind::OptU32, absent}; }

// Reply text in, answer (JSON text) or error text out.
using Unwrap = Result<std::string> (*)(std::string_view reply);

// The envelope's `data` when `success` is the boolean true, else `error`
// when it is a text, else "Unknown error"; not one JSON value: "Parse error: {}".
Result<std::string> answer_data(std::string_view reply);
// As answer_data, answering null whatever `data` holds.
Result<std::string> answer_null(std::string_view reply);
// As answer_data, answering `data` when it is a text and "" for any other `data`.
Result<std::string> answer_text(std::string_view reply);
// As answer_data, with "Failed to parse response: {}" for a reply that is not JSON.
Result<std::string> response_data(std::string_view reply);
// true when a successful reply's `data` is the boolean true, false otherwise.
Result<std::string> response_bool(std::string_view reply);

// The encoded arguments in read order (nullopt: absent and left out).
using Texts = std::vector<std::optional<std::string>>;
// A check on the arguments before anything is spilled or sent (a gate, an
// allow-list); its error is the command's answer.
using Check = Status (*)(const Texts& texts);

enum class Runs : std::uint8_t {
  InTask,  // in the command's own task
  Pool,    // handed to the task pool and awaited; a job that throws answers pool_failure
};

// What a row's Node method reads and changes beside kNodeChildReads.
using RowTouches = Touches;
// A reading of the Node program's business records.
inline constexpr RowTouches reads_records{Store::Records, {}, true};
// A change of them (a send that records what it sent included).
inline constexpr RowTouches changes_records{{}, Store::Records, true};
// Nothing of ours beside what every Node child reads (a fetch of a web page).
inline constexpr RowTouches reads_no_records{{}, {}, true};
// Anything the Node program can do: it reads everything and changes all but
// what only our own bodies write (node::kOpenEndedChanges).
inline constexpr RowTouches open_ended{node::kOpenEndedReads, node::kOpenEndedChanges, true};

struct Row {
  std::string_view command;
  std::string_view method;
  std::vector<Arg> args;  // in read order
  Unwrap unwrap = &answer_data;
  RowTouches touches = {};  // unnamed: everything
  std::vector<std::uint8_t> send = {};  // send order as indices into args; empty: read order
  Runs runs = Runs::InTask;
  std::string_view pool_failure = {};  // "{}" holds the failed job's description
  Check check = nullptr;
  bool long_work = false;  // Command::long_work

  Row checked_by(Check c) && {
    check = c;
    return std::move(*this);
  }

  Row send_order(std::initializer_list<std::uint8_t> order) && {
    send = order;
    return std::move(*this);
  }
  Row lasting() && {
    long_work = true;
    return std::move(*this);
  }
  Row on_pool(std::string_view failure) && {
    runs = Runs::Pool;
    pool_failure = failure;
    return std::move(*this);
  }
};

// Registers every row as an asynchronous command. Throws std::logic_error
// for a row that cannot be right (a send order that is not a permutation, a
// pool row without its failure text).
void register_rows(CommandTable& t, std::initializer_list<Row> rows);

}  // namespace korv::forward
