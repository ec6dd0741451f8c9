#pragma once
// What a command that starts a Node child reads, for its registration.
//
// Building a child's environment and arguments reads a few stores; the child
// then reads and changes its method's own records, and asks the credential
// service, while it runs. A Node command names the first as read only to
// start, and the rest as it holds them until it answers:
//
//   t.async("agent_list", {}, &agent_list)
//       .reads_to_start(node::kChildEnvironmentReads)
//       .reads(Store::Agents | node::kCredentialServiceReads);
//
// or, for a group, auto kept = node::kept_by_node(t, reads, changes).
#include "core/store_door.hpp"
#include "dispatch/command_table.hpp"

namespace korv::node {

// Building a child's environment reads the secret store's keys, config.json's
// lists, the selected business and its website target, and the wallets
// (node_environment.cpp); the bridge's admin token it carries is made once
// per run and never changes, so no store. A save that checks the room left
// in that environment reads the same. A command reads them only to start its
// child (CommandRef::reads_to_start): the runner says when the child has
// them (store_door::inputs_taken), and a save of them need not wait longer.
inline constexpr StoreSet kChildEnvironmentReads =
    Store::Config | Store::Businesses | Store::Secrets | Store::Trading;

// What a child asks the loopback credential service while it runs (the
// service's address is in every environment above): a skill key from the
// secret store, and the Team workspace's business-access answer. A short
// call names them as read until it answers, so that a key saved after the
// call was sent never reaches its child; the service answers from the
// stores as they are. (The names it accepts come from config.json's list,
// which only a save of a key, a change of the secret store, changes.)
inline constexpr StoreSet kCredentialServiceReads = Store::Secrets | Store::Team;

// The shared default of a folder's commands whose Node child keeps `reads`
// and `changes`: its environment read to start, and while it runs those and
// what the credential service answers it (a line of the group that names its
// own reads adds kCredentialServiceReads to them).
inline CommandTable::Defaults kept_by_node(CommandTable& t, StoreSet reads, StoreSet changes) {
  return t.touching(reads | kCredentialServiceReads, changes, kChildEnvironmentReads);
}

// Everything: what a child sent on open-ended work (any method the page
// names, an agent with every tool it has) may read while it runs.
inline constexpr StoreSet kChildReads = StoreSet::all();
// What open-ended work holds while it runs: everything but the environment,
// which it reads only to start (a store named in both is read for the run).
inline constexpr StoreSet kOpenEndedReads = kChildReads.without(kChildEnvironmentReads);

// What only our own bodies write, through their doors: config.json, the
// business list, the secret store and the wallets. No Node child changes
// them (the Node program never writes the secret store or config.json), so
// open-ended work changes everything else.
inline constexpr StoreSet kWrittenOnlyHere = Store::Config | Store::Businesses | Store::Secrets | Store::Trading;

// What open-ended work may change: everything but kWrittenOnlyHere.
inline constexpr StoreSet kOpenEndedChanges = StoreSet::all().without(kWrittenOnlyHere);

// Registers open-ended work of one child: its environment read to start,
// kOpenEndedReads while it runs, kOpenEndedChanges.
inline CommandRef open_ended(CommandRef command) {
  return command.reads_to_start(kChildEnvironmentReads).reads(kOpenEndedReads).changes(kOpenEndedChanges);
}
// Registers open-ended work of children that start one after another, each
// reading its environment as it starts: everything read for the whole run.
inline CommandRef open_ended_in_turn(CommandRef command) {
  return command.reads(kChildReads).changes(kOpenEndedChanges);
}

}  // namespace korv::node
