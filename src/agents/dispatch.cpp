#include "agents/dispatch.hpp"

#include <optional>
#include <string_view>

#include "agents/agent_reply.hpp"
#include "agents/file_names.hpp"
#include "agents/staging.hpp"
#include "core/bounded_read.hpp"
#include "core/caller_path.hpp"
#include "core/unicode_space.hpp"
#include "files/caller_item.hpp"
#include "node/node_api.hpp"
#include "platform/crypto.hpp"

namespace korv::agents {
namespace {

constexpr std::string_view kImagesMarker = "\n__KV_IMAGES__:";

// The name of the last component as a path library sees it: trailing
// slashes and "." components do not count, ".." has no name.
std::string_view last_name(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) path.remove_suffix(2);
    else break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The MIME type of a supported image extension (compared in ASCII lower case).
std::optional<std::string_view> image_mime_type(std::string_view path) {
  std::string_view name = last_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

Result<std::string> dispatch(std::string_view method, std::string_view label, const std::string& agent_id,
                             const std::string& task) {
  if (!paths::usable(agent_id)) return fail(std::string(kInvalidAgentId));
  StagedArg staged(task, label);
  auto out = node::run_node_api({std::string(method), agent_id, staged.arg()}, staged.roads(2));
  staged.remove();
  auto data = reply_data(out);
  if (!data) return fail(std::move(data.error()));
  if (data->is_object()) {
    auto message = data->find("message");
    if (message != data->end() && message->is_string()) return message->get<std::string>();
  }
  return std::string();
}

}  // namespace

Result<std::string> pack_images(const std::string& task, const std::vector<std::string>& image_paths) {
  if (image_paths.size() > MAX_REFERENCE_IMAGES)
    return fail("A maximum of 6 reference images can be inspected at once.");
  if (image_paths.empty()) return task;
  std::string line = task;
  line += kImagesMarker;
  line += '[';
  std::size_t total = 0;
  for (std::size_t i = 0; i < image_paths.size(); ++i) {
    const std::string path(unicode::trim_unicode_space(image_paths[i]));
    // ".../real.gif\0.png" would read real.gif under the type of ".png".
    auto mime = paths::usable(path) ? image_mime_type(path) : std::nullopt;
    if (!mime) return fail("Unsupported reference image: {}", path);
    // Found on the resolver's walk (another user's link in a shared folder,
    // on the way or at the name, is refused) and read from the folder found;
    // a pipe or device named like an image is refused, not read as empty.
    auto item = file_browser::find_item(path, files::AtEnd::Follow);
    if (!item) return fail("Failed to read reference image {}: {}", path, item.error());
    auto bytes = file_browser::read_item(*item, MAX_IMAGE_BYTES);
    if (!bytes && bytes.error().fault == files::BoundedReadFault::TooLarge)
      return fail("Reference image is too large (12 MB max): {}", path);
    if (!bytes) return fail("Failed to read reference image {}: {}", path, bytes.error().message);
    total += bytes->size();
    if (total > MAX_IMAGES_TOTAL_BYTES) return fail("Reference images exceed the 36 MB combined limit.");
    if (i > 0) line += ',';
    // Base64 and the MIME types need no escaping inside a JSON string.
    line += R"({"data":")";
    line += crypto::base64_encode(*bytes);
    line += R"(","mimeType":")";
    line += *mime;
    line += R"("})";
  }
  line += ']';
  return line;
}

Result<std::string> agent_dispatch(const std::string& agent_id, const std::string& task) {
  return dispatch("agent-dispatch", "agent_dispatch_task", agent_id, task);
}

Result<std::string> agent_dispatch_structured(const std::string& agent_id, const std::string& task) {
  return dispatch("agent-dispatch-structured", "agent_dispatch_structured_task", agent_id, task);
}

Result<std::string> agent_dispatch_structured_with_images(const std::string& agent_id, const std::string& task,
                                                          const std::vector<std::string>& image_paths) {
  auto packed = pack_images(task, image_paths);
  if (!packed) return fail(std::move(packed.error()));
  return agent_dispatch_structured(agent_id, *packed);
}

}  // namespace korv::agents
