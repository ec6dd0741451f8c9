#pragma once
// whisper.cpp model files with random weights, for tests and benchmarks that
// need the real library to load and run a model: no registry here carries a
// trained one. The transcripts they give are noise; the plumbing is real.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korv::test {

struct GgmlModelDims {
  std::int32_t audio_state = 64;
  std::int32_t audio_heads = 2;
  std::int32_t audio_layers = 1;
  std::int32_t text_state = 64;
  std::int32_t text_heads = 2;
  std::int32_t text_layers = 1;
  // The decoder's answer ends after a token or two (end of text at once),
  // so a test spends its time in the library, not in decoding noise.
  bool ends_at_once = true;
  // When set, the decoder says this text whatever it hears (then ends its
  // answer), with every token at a probability near one: decoding costs what
  // a real model's answer of that length costs, and no threshold sends it
  // into temperature retries. Overrides ends_at_once.
  std::string says;

  // The dimensions of the English tiny model.
  static GgmlModelDims tiny_en() { return {384, 6, 4, 384, 6, 4, false, {}}; }
};

// The tokens a model that `says` this text decodes: each word with its
// leading blank, and each mark on its own.
std::vector<std::string> said_tokens(const std::string& text);

// Writes an English (51864-token) F16 model; the same seed gives the same file.
void write_ggml_test_model(const std::filesystem::path& path, const GgmlModelDims& dims = {}, std::uint32_t seed = 1);

}  // namespace korv::test
