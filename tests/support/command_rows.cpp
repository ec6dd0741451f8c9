/*
 * Looks each expected row up by name and reports mismatches with non-fatal checks, so one run
 * shows them all.
 */
#include "support/command_rows.hpp"

#include <gtest/gtest.h>

namespace korv::test {

void expect_commands(const CommandTable& table, const std::vector<CommandRow>& rows, CommandCheck check) {
  if (check.whole_table) {
    // With distinct names in the rows, equal sizes plus every row found leaves no room for an
    // extra command.
    EXPECT_EQ(table.size(), rows.size());
  }
  for (const auto& row : rows) {
    const Command* c = table.find(row.name);
    if (!c) {
      ADD_FAILURE() << row.name << " is not in the table";
      continue;
    }
    EXPECT_EQ(c->mode, row.mode) << row.name;
    EXPECT_EQ(c->keys, row.keys) << row.name;
    if (!check.placement) continue;
    EXPECT_EQ(c->place == BodyPlace::OffWindow, row.off_window) << row.name;
  }
}

}  // namespace korv::test
