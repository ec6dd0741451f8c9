#pragma once
// Handing one task to one agent, optionally with up to six reference images
// from disk, and answering the agent's reply message.
#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::agents {

inline constexpr std::size_t MAX_REFERENCE_IMAGES = 6;
inline constexpr std::size_t MAX_IMAGE_BYTES = 12 * 1024 * 1024;
inline constexpr std::size_t MAX_IMAGES_TOTAL_BYTES = 36 * 1024 * 1024;

// The reply's `data.message`, or the empty text when the reply has none.
Result<std::string> agent_dispatch(const std::string& agent_id, const std::string& task);
Result<std::string> agent_dispatch_structured(const std::string& agent_id, const std::string& task);
// The images are read and checked first; the first refusal ends the call
// before anything reaches the Node program.
Result<std::string> agent_dispatch_structured_with_images(const std::string& agent_id, const std::string& task,
                                                          const std::vector<std::string>& image_paths);

// The task followed by its image line ("\n__KV_IMAGES__:" and the images as
// a JSON array of {data, mimeType}), or the task itself without images.
Result<std::string> pack_images(const std::string& task, const std::vector<std::string>& image_paths);

}  // namespace korv::agents
