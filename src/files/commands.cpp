// The workspace file commands of the file browser, its dialogs and folders,
// and the Source Pack download.
#include <cstdio>
#include <optional>
#include <vector>

#include "core/utf8_text.hpp"
#include "dispatch/command_table.hpp"
#include "files/file_ops.hpp"
#include "files/listing.hpp"
#include "files/native_dialogs.hpp"
#include "files/source_pack.hpp"
#include "files/user_file_save.hpp"

namespace korv::file_browser {
namespace {

// A text save the road out ended before its turn: its text for the next start.
void keep_unrun_text_save(const CallArgs& args) {
  auto path = command_detail::read_keyed<std::string>(args, "fs_write_text_file", "path");
  auto content = command_detail::read_keyed<std::string>(args, "fs_write_text_file", "content");
  if (!path || !content || content->size() > kMaxTextBytes) return;
  if (auto kept = keep_unrun_save(*path, *content); !kept)
    std::fprintf(stderr, "[Files] A save of %s was not run before the program quit, and its text could not be kept: %s\n",
                 utf8::utf8_lossy(*path).c_str(), kept.error().c_str());
}

// The same for a binary save: its bytes.
void keep_unrun_binary_save(const CallArgs& args) {
  auto path = command_detail::read_keyed<std::string>(args, "fs_write_binary_file", "path");
  auto bytes = command_detail::read_keyed<Bytes>(args, "fs_write_binary_file", "bytes");
  if (!path || !bytes || bytes->data.size() > kMaxBinaryBytes) return;
  const std::string_view data(reinterpret_cast<const char*>(bytes->data.data()), bytes->data.size());
  if (auto kept = keep_unrun_save(*path, data); !kept)
    std::fprintf(stderr,
                 "[Files] A save of %s was not run before the program quit, and its bytes could not be kept: %s\n",
                 utf8::utf8_lossy(*path).c_str(), kept.error().c_str());
}

// A change of the user's files that the road out ended before its turn:
// the next start says, in one line, that it was not done. Its arguments as
// the body reads them (the first names the item it works on); nothing when
// one is missing.
std::optional<std::vector<std::string>> texts_of(const CallArgs& args, std::string_view command,
                                                 std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  for (auto key : keys) {
    auto v = command_detail::read_keyed<std::string>(args, command, key);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

void note_unrun(const std::string& path, const std::string& what) {
  if (auto kept = keep_unrun_note(path, what); !kept)
    std::fprintf(stderr, "[Files] %s was not run before the program quit, and could not be noted: %s\n", what.c_str(),
                 kept.error().c_str());
}

void keep_unrun_move(const CallArgs& args) {
  if (auto v = texts_of(args, "fs_move_item", {"srcPath", "destDir"}))
    note_unrun((*v)[0], fmt::format("A move of {} into {}", utf8::utf8_lossy((*v)[0]), utf8::utf8_lossy((*v)[1])));
}
void keep_unrun_rename(const CallArgs& args) {
  if (auto v = texts_of(args, "fs_rename_item", {"path", "newName"}))
    note_unrun((*v)[0], fmt::format("A rename of {} to \"{}\"", utf8::utf8_lossy((*v)[0]), utf8::utf8_lossy((*v)[1])));
}
void keep_unrun_delete(const CallArgs& args) {
  if (auto v = texts_of(args, "fs_delete_item", {"path"}))
    note_unrun((*v)[0], fmt::format("A delete of {}", utf8::utf8_lossy((*v)[0])));
}
void keep_unrun_copy(const CallArgs& args) {
  if (auto v = texts_of(args, "fs_copy_file", {"srcPath", "destDir"}))
    note_unrun((*v)[0], fmt::format("A copy of {} into {}", utf8::utf8_lossy((*v)[0]), utf8::utf8_lossy((*v)[1])));
}

}  // namespace

// The workspace commands are ordered by the places their arguments name (a
// place holds what is inside it; a move or copy holds its whole destination
// folder, where the name it takes is found only as it runs).
void register_commands(CommandTable& t) {
  t.sync_off_window("scaffold_project", {"workspaceDir", "projectName"}, &scaffold_project)
      .changes(Store::UserFiles)
      .places({"workspaceDir"});
  t.sync_off_window("list_project_folders", {"workspaceDir"}, &list_project_folders)
      .reads(Store::UserFiles)
      .places({"workspaceDir"});
  t.sync_off_window("fs_list_dir", {"path"}, &fs_list_dir).reads(Store::UserFiles).places({entries_of("path")});
  t.sync_off_window("fs_read_image_data_url", {"path"}, &fs_read_image_data_url)
      .reads(Store::UserFiles)
      .places({"path"})
      .answers_large();
  // A walk may meet a tree of any size (/proc, a network mount): it runs off
  // the event loop so the window stays responsive meanwhile.
  t.sync_off_window("fs_search", {"root", "query"}, &fs_search).reads(Store::UserFiles).places({"root"});
  t.sync_off_window("fs_create_folder", {"parentPath", "name"}, &fs_create_folder)
      .changes(Store::UserFiles)
      .places({place_in("parentPath", "name")});
  // A tree of any depth, or a copy to another file system of a file or tree
  // of any size: deleting, moving and copying run off the event loop too.
  // One that never ran is named at the next start, as are a rename, a move
  // and a copy.
  t.sync_off_window("fs_delete_item", {"path"}, &fs_delete_item)
      .changes(Store::UserFiles)
      .places({"path"})
      .keeps_if_unrun(&keep_unrun_delete);
  t.sync_off_window("fs_rename_item", {"path", "newName"}, &fs_rename_item)
      .changes(Store::UserFiles)
      .places({"path", place_beside("path", "newName")})
      .keeps_if_unrun(&keep_unrun_rename);
  t.sync_off_window("fs_move_item", {"srcPath", "destDir"}, &fs_move_item)
      .changes(Store::UserFiles)
      .places({"srcPath", "destDir"})
      .keeps_if_unrun(&keep_unrun_move);
  t.sync_off_window("fs_copy_file", {"srcPath", "destDir"}, &fs_copy_file)
      .changes(Store::UserFiles)
      .places({"srcPath", "destDir"})
      .keeps_if_unrun(&keep_unrun_copy);
  t.sync_off_window("fs_read_text_file", {"path"}, &fs_read_text_file)
      .reads(Store::UserFiles)
      .places({"path"})
      .answers_large();
  // A save over a file in place waits for another copy of the program
  // writing it: off the window's thread.
  t.sync_off_window("fs_write_text_file", {"path", "content"}, &fs_write_text_file)
      .changes(Store::UserFiles)
      .places({"path"})
      .keeps_if_unrun(&keep_unrun_text_save);
  t.sync_off_window("fs_write_binary_file", {"path", "bytes"}, &fs_write_binary_file)
      .changes(Store::UserFiles)
      .places({"path"})
      .keeps_if_unrun(&keep_unrun_binary_save);

  // Where the folders are: the home folder and the desktop's settings.
  t.sync("get_documents_dir", {}, &get_documents_dir).touches_nothing();
  t.sync("get_runtime_profile_dir", {}, &get_runtime_profile_dir).touches_nothing();
  t.sync_off_window("get_crash_log", {}, &get_crash_log).reads(Store::DataFolder);
  t.sync_off_window("clear_crash_log", {}, &clear_crash_log).changes(Store::DataFolder);
  // A dialog answers with the path chosen; the avatar's also with the image read.
  // The starting folder is judged on the resolver's walk: a read of user files.
  t.async("pick_folder_dialog", {"defaultPath"}, &pick_folder_dialog).reads(Store::UserFiles).changes(Store::Windows);
  t.async("pick_file_dialog", {"title", "filterName", "extensions", "defaultPath"}, &pick_file_dialog)
      .reads(Store::UserFiles)
      .changes(Store::Windows);
  t.async("pick_avatar_image", {}, &pick_avatar_image).reads(Store::UserFiles).changes(Store::Windows);

  t.async("pick_source_pack_save_path", {"defaultFilename"}, &pick_source_pack_save_path).changes(Store::Windows);
  t.async("download_source_pack_file", {"url", "destination"}, &download_source_pack_file)
      .changes(Store::UserFiles)
      .places({"destination"});
}

}  // namespace korv::file_browser
