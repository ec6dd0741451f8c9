#pragma once
// A voice preview: the preview's own edge-tts child, then its file played at
// full volume. stop_previews() ends every preview under way at once, from any
// thread: its child is killed and its playback stops at the next block.
#include <string>

#include "core/result.hpp"

namespace korv::voice {

// "Preview played", "Preview stopped" when stop_previews() ended it, or the
// error of its generation.
Result<std::string> play_preview(const std::string& voice_id, const std::string& text);

void stop_previews();

}  // namespace korv::voice
