#pragma once
// Screen text rewritten so that a speech engine reads words only.
#include <string>
#include <string_view>

namespace korv::voice {

// One sentence of a streamed answer: passages between single asterisks are
// dropped whole, then the character rules apply.
std::string clean_text_for_speech(std::string_view text);
// A whole answer: cut at the last sentence end before 1500 bytes, then the
// character rules (asterisks dropped, the words between them kept).
std::string prepare_one_shot_speech(std::string_view text);

}  // namespace korv::voice
