#pragma once
// Short recordings from the browser transcribed on this device: raw 16 kHz
// mono signed 16-bit little-endian PCM, at most 20 seconds, for a business
// whose saved Team connection is still the one the frontend saw.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace korv::voice {

Result<std::string> transcribe_remote_dictation(const std::string& business_id, const std::string& expected_binding,
                                                const std::string& pcm_base64);
// The small model on disk, downloading it first when missing (one download
// at a time; others wait for it and then find the file).
Result<std::filesystem::path> remote_dictation_model();
// The cleaned transcript of the audio. One at a time per process: a second
// caller fails at once.
Result<std::string> transcribe_remote_pcm(std::span<const std::uint8_t> pcm, const std::filesystem::path& model);

}  // namespace korv::voice
