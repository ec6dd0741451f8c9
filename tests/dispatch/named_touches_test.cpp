// What the registrations of the feature folders name (a command that names
// nothing waits for every call before it).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"

namespace korv {
namespace accounting { void register_commands(CommandTable&); }
namespace bridge { void register_commands(CommandTable&); }
namespace crm { void register_commands(CommandTable&); }
namespace customer_service_control { void register_commands(CommandTable&); }
namespace hardware { void register_commands(CommandTable&); }
namespace native_browser { void register_commands(CommandTable&); }
namespace news { void register_commands(CommandTable&); }
namespace plugins { void register_commands(CommandTable&); }
namespace social { void register_commands(CommandTable&); }
namespace tasks { void register_commands(CommandTable&); }
namespace terminal { void register_commands(CommandTable&); }
namespace trading { void register_commands(CommandTable&); }
namespace tunnel { void register_commands(CommandTable&); }
namespace voice { void register_commands(CommandTable&); }
namespace website { void register_commands(CommandTable&); }
namespace workspace_pilot { void register_commands(CommandTable&); }

namespace {

using Register = void (*)(CommandTable&);

struct Folder {
  const char* name;
  Register registers;
};

const Folder kFolders[] = {
    {"accounting", &accounting::register_commands},
    {"bridge", &bridge::register_commands},
    {"crm", &crm::register_commands},
    {"customer_service_control", &customer_service_control::register_commands},
    {"hardware", &hardware::register_commands},
    {"native_browser", &native_browser::register_commands},
    {"news", &news::register_commands},
    {"plugins", &plugins::register_commands},
    {"social", &social::register_commands},
    {"tasks", &tasks::register_commands},
    {"terminal", &terminal::register_commands},
    {"trading", &trading::register_commands},
    {"tunnel", &tunnel::register_commands},
    {"voice", &voice::register_commands},
    {"website", &website::register_commands},
    {"workspace_pilot", &workspace_pilot::register_commands},
};

CommandTable table_of(Register r) {
  CommandTable t;
  r(t);
  return t;
}

// Every command names what it touches, and the names keep what the order
// used to keep: the recognizer, the voice flags and the audio device, and the
// one shell and its input queue, are shared by every command of their folder
// with no lock of the order's own, so no two of those run side by side (but
// for a stop of the speech, which clears an atomic flag and ends the
// previews under their own lock: it cuts across); and every Node forwarding
// row reads what a Node child is given.
TEST(NamedTouches, EveryCommandOfTheFeatureFoldersNamesWhatItTouches) {
  std::set<std::string> unnamed;
  for (const auto& folder : kFolders) {
    const CommandTable t = table_of(folder.registers);
    EXPECT_GT(t.size(), 0u) << folder.name;
    for (const auto& [name, command] : t.all()) {
      if (!command.touches.named) unnamed.insert(name);
    }
  }
  EXPECT_EQ(unnamed, std::set<std::string>{});

  for (Register r : {Register{&voice::register_commands}, Register{&terminal::register_commands}}) {
    const CommandTable t = table_of(r);
    for (const auto& [first, a] : t.all()) {
      for (const auto& [later, b] : t.all()) {
        if (first == "stop_speaking" || later == "stop_speaking") {
          EXPECT_FALSE(a.touches.holds_back(b.touches)) << later << " waits for " << first;
          continue;
        }
        EXPECT_TRUE(a.touches.holds_back(b.touches)) << later << " may run beside " << first;
      }
    }
  }

  for (Register r : {Register{&accounting::register_commands}, Register{&crm::register_commands},
                     Register{&news::register_commands}, Register{&tasks::register_commands}}) {
    const CommandTable t = table_of(r);
    for (const auto& [name, command] : t.all()) {
      const StoreSet seen = command.touches.reads | command.touches.changes;
      EXPECT_EQ(seen | forward::kNodeChildReads, seen) << name << " reads " << command.touches.reads.names();
    }
  }
}

}  // namespace
}  // namespace korv
