#include "agents/reference_files.hpp"

#include "agents/agent_reply.hpp"
#include "agents/file_names.hpp"
#include "core/caller_path.hpp"
#include "agents/staging.hpp"
#include "node/node_api.hpp"
#include "platform/opener.hpp"

namespace korv::agents {
namespace {

Result<Json> call(std::vector<std::string> args) { return reply_data(node::run_node_api(std::move(args))); }

std::string text_or_empty(const Json& data) { return data.is_string() ? data.get<std::string>() : std::string(); }

}  // namespace

Result<std::vector<ReferenceFileInfo>> reference_files_list() {
  auto data = call({"reference-files-list"});
  if (!data) return fail(std::move(data.error()));
  return read_data<std::vector<ReferenceFileInfo>>(*data, "Failed to deserialize reference files");
}

Result<std::string> reference_files_read(const std::string& filename) {
  if (!paths::usable(filename)) return fail(std::string(kInvalidFileName));
  auto data = call({"reference-files-read", filename});
  if (!data) return fail(std::move(data.error()));
  return text_or_empty(*data);
}

Result<ReferenceFileInfo> reference_files_write(const std::string& filename, const std::string& content) {
  if (!paths::usable(filename)) return fail(std::string(kInvalidFileName));
  StagedArg staged(content, "ref_write");
  auto out = node::run_node_api({"reference-files-write", filename, staged.arg()}, staged.roads(2));
  staged.remove();
  auto data = reply_data(out);
  if (!data) return fail(std::move(data.error()));
  return read_data<ReferenceFileInfo>(*data, "Failed to deserialize reference file info");
}

Result<bool> reference_files_delete(const std::string& filename) {
  if (!paths::usable(filename)) return fail(std::string(kInvalidFileName));
  auto data = call({"reference-files-delete", filename});
  if (!data) return fail(std::move(data.error()));
  return data->is_boolean() && data->get<bool>();
}

Result<std::string> reference_files_folder() {
  auto data = call({"reference-files-folder"});
  if (!data) return fail(std::move(data.error()));
  return text_or_empty(*data);
}

Status reference_files_open_folder() {
  auto folder = reference_files_folder();
  if (!folder) return fail(std::move(folder.error()));
  if (auto started = opener::start_with_desktop(*folder); !started)
    return fail("Failed to open folder: {}", started.error());
  return {};
}

}  // namespace korv::agents
