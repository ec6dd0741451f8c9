#include "app/command_table.hpp"
#include "backup/backup.hpp"

namespace korv::backup {

void register_commands(CommandTable& t) {
  t.async("backup_restore", {}, &backup_restore);
  t.async("backup_create", {}, &backup_create);
}

}  // namespace korv::backup
