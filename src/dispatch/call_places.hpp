#pragma once
// Where one call of a file command works, read from its arguments
// (Command::places), for the order: two calls with places share a user file
// only when a place of one is a place of the other or inside it. A place in
// the data folder is also a place of the store that owns it there
// (config.json of the settings, a business's folder of its files): such a
// call is ordered as that store as well.
//
// Places are compared as absolute, lexically normal paths (the working
// folder for a relative one; "." and ".." folded, no link followed: the
// order never waits on the disk). The data folder is matched both as named
// and as its links resolve. Two names of one item through a link are two
// places to the order.
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"

namespace korv::dispatch {

struct CallPlaces {
  // Absolute, lexically normal, no trailing separator; empty when the call
  // was given none of its optional places.
  std::vector<std::string> paths;
  StoreSet owners;                 // the data-folder stores these places reach
};

// Nothing when the command has no places, or when an argument it names is
// missing or not a text (the call is then ordered by store; its body refuses it).
std::optional<CallPlaces> call_places(const Command& command, const IpcCall& call, AppHandle& app);

// Whether a place of one list is a place of the other or inside it.
bool places_meet(const std::vector<std::string>& a, const std::vector<std::string>& b);

namespace testing {
// The stores a normal absolute path owns in the data folder `data` (its
// entries only, for a listing).
StoreSet data_folder_owners(const std::string& place, const std::string& data, bool entries_only);
}  // namespace testing

}  // namespace korv::dispatch
