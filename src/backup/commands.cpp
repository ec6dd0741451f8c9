#include "backup/backup.hpp"
#include "dispatch/command_table.hpp"

namespace korv::backup {

void register_commands(CommandTable& t) {
  // A restore puts back the whole data folder; a backup reads it whole into
  // an archive the user chose by a dialog.
  t.async("backup_restore", {}, &backup_restore).changes(StoreSet::all());
  t.async("backup_create", {}, &backup_create)
      .reads(StoreSet::all())
      .changes(Store::UserFiles | Store::Windows | Store::DataFolder);
}

}  // namespace korv::backup
