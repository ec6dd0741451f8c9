#pragma once
// The frontend's calendar entries, kept as "calendar-entries.json" in the
// data folder: each call replaces the whole file with its copy, pretty-printed.
// Writes are serialised and atomic, so two calls never leave a mixture and a
// failed write leaves the previous file in place.
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::scheduling {

Status sync_calendar_entries(std::vector<Json> entries);

}  // namespace korv::scheduling
