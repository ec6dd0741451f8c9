// The workspace file commands of the file browser.
#include "app/command_table.hpp"
#include "files/file_ops.hpp"
#include "files/listing.hpp"

namespace korv::file_browser {

void register_commands(CommandTable& t) {
  t.sync("scaffold_project", {"workspaceDir", "projectName"}, &scaffold_project);
  t.sync("list_project_folders", {"workspaceDir"}, &list_project_folders);
  t.sync("fs_list_dir", {"path"}, &fs_list_dir);
  t.sync("fs_read_image_data_url", {"path"}, &fs_read_image_data_url);
  t.sync("fs_search", {"root", "query"}, &fs_search);
  t.sync("fs_create_folder", {"parentPath", "name"}, &fs_create_folder);
  t.sync("fs_delete_item", {"path"}, &fs_delete_item);
  t.sync("fs_rename_item", {"path", "newName"}, &fs_rename_item);
  t.sync("fs_move_item", {"srcPath", "destDir"}, &fs_move_item);
  t.sync("fs_copy_file", {"srcPath", "destDir"}, &fs_copy_file);
  t.sync("fs_read_text_file", {"path"}, &fs_read_text_file);
  t.sync("fs_write_text_file", {"path", "content"}, &fs_write_text_file);
  t.sync("fs_write_binary_file", {"path", "bytes"}, &fs_write_binary_file);
}

}  // namespace korv::file_browser
