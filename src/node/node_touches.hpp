#pragma once
// What a command that starts a Node child reads, for its registration.
#include "core/store_door.hpp"

namespace korv::node {

// Building a child's environment reads the secret store's keys, config.json's
// lists, the selected business and its website target, the wallets and the
// bridge's token (node_environment.cpp). A save that checks the room left in
// that environment reads the same. A command reads them only to start its
// child (CommandRef::reads_to_start): the runner says when the child has
// them (store_door::inputs_taken), and a save of them need not wait longer.
inline constexpr StoreSet kChildEnvironmentReads =
    Store::Config | Store::Businesses | Store::Secrets | Store::Trading | Store::Bridge;

// A Node method reads whatever of the data folder and the user's folders it
// needs, past every door: a command that runs one reads everything. What it
// changes is named by each command.
inline constexpr StoreSet kChildReads = StoreSet::all();

}  // namespace korv::node
