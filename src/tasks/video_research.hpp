#pragma once
// Video research: one command whose first argument names the operation. Only
// the operations of the allow-list reach the Node program.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "forward/forward.hpp"

namespace korv::tasks {

bool is_video_research_operation(std::string_view operation);

// The row's check: the operation (first text) must be on the allow-list.
Status check_video_research_operation(const forward::Texts& texts);

// The envelope rule with the reader's error unprefixed and "Video research
// failed" when a failed reply carries no error text.
Result<std::string> video_research_reply(std::string_view reply);

}  // namespace korv::tasks
