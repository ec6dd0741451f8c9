#include "support/ggml_test_model.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korv::test {

namespace {

constexpr std::int32_t kVocab = 51864;  // English models
constexpr std::int32_t kTextTokens = 50256;
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;
// Said tokens: their ids, and the scales of their sign patterns in the token
// embedding (the said token's logit is 0.375 times the text width, 24 at
// width 64, against a log-sum-exp of about 11 for all the others) and in the
// positional embedding (far above what the layers add).
constexpr std::int32_t kSaidBase = 1000;
constexpr float kSaidEmbedding = 0.375f;
constexpr float kSaidPosition = 100.0f;

enum TensorType : std::int32_t { F32 = 0, F16 = 1 };
using Rows = std::map<std::int64_t, std::vector<float>>;

std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = x & 0x7FFFFF;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7BFF);
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint32_t seed) : out_(path, std::ios::binary), random_(seed) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  // kind: 'w' random weights, '1' ones, '0' zeros. Each of `rows` (a row
  // index and its values, as long as the first dimension) replaces that row.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, TensorType type, char kind = 'w',
              const Rows& rows = {}) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    std::size_t count = 1;
    for (auto n : ne) {
      i32(n);
      count *= static_cast<std::size_t>(n);
    }
    bytes(name);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> data(count);
    for (auto& v : data) v = kind == 'w' ? normal(random_) : kind == '1' ? 1.0f : 0.0f;
    for (const auto& [row, values] : rows)
      std::copy(values.begin(), values.end(), data.begin() + static_cast<std::ptrdiff_t>(row * values.size()));
    if (type == F32) {
      out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(count * 4));
    } else {
      std::vector<std::uint16_t> half(count);
      std::transform(data.begin(), data.end(), half.begin(), to_half);
      out_.write(reinterpret_cast<const char*>(half.data()), static_cast<std::streamsize>(count * 2));
    }
  }

 private:
  std::ofstream out_;
  std::mt19937 random_;
};

void layer(Writer& w, const std::string& p, std::int32_t s) {
  w.tensor(p + "mlp_ln.weight", {s}, F32, '1');
  w.tensor(p + "mlp_ln.bias", {s}, F32, '0');
  w.tensor(p + "mlp.0.weight", {s, 4 * s}, F16);
  w.tensor(p + "mlp.0.bias", {4 * s}, F32, '0');
  w.tensor(p + "mlp.2.weight", {4 * s, s}, F16);
  w.tensor(p + "mlp.2.bias", {s}, F32, '0');
}

void attention(Writer& w, const std::string& p, const std::string& a, std::int32_t s) {
  w.tensor(p + a + "_ln.weight", {s}, F32, '1');
  w.tensor(p + a + "_ln.bias", {s}, F32, '0');
  w.tensor(p + a + ".query.weight", {s, s}, F16);
  w.tensor(p + a + ".query.bias", {s}, F32, '0');
  w.tensor(p + a + ".key.weight", {s, s}, F16);
  w.tensor(p + a + ".value.weight", {s, s}, F16);
  w.tensor(p + a + ".value.bias", {s}, F32, '0');
  w.tensor(p + a + ".out.weight", {s, s}, F16);
  w.tensor(p + a + ".out.bias", {s}, F32, '0');
}

}  // namespace

std::vector<std::string> said_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(" " + word);
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += c;
    } else {
      flush();
      if (c != ' ') out.emplace_back(1, c);
    }
  }
  flush();
  return out;
}

void write_ggml_test_model(const std::filesystem::path& path, const GgmlModelDims& d, std::uint32_t seed) {
  Writer w(path, seed);
  w.i32(0x67676d6c);  // "ggml"
  for (std::int32_t v : {kVocab, kAudioCtx, d.audio_state, d.audio_heads, d.audio_layers, kTextCtx, d.text_state,
                         d.text_heads, d.text_layers, kMels, std::int32_t{1}})
    w.i32(v);
  // Triangular mel filters over the 201 frequency bins.
  w.i32(kMels);
  w.i32(kFft);
  for (int m = 0; m < kMels; ++m) {
    const float centre = 1.0f + static_cast<float>(m) * (kFft - 2) / kMels;
    for (int f = 0; f < kFft; ++f) w.f32(std::max(0.0f, 1.0f - std::fabs(static_cast<float>(f) - centre) / 2.5f));
  }
  // The text tokens; whisper.cpp names the special ones itself. The said
  // tokens take ids from kSaidBase on, one per distinct text.
  const std::vector<std::string> said = said_tokens(d.says);
  std::map<std::string, std::int32_t> said_ids;
  std::vector<std::int32_t> script;  // the ids the decoder emits, in order
  for (const auto& token : said) {
    auto [it, added] = said_ids.try_emplace(token, kSaidBase + static_cast<std::int32_t>(said_ids.size()));
    script.push_back(it->second);
  }
  std::vector<std::string> vocab(kTextTokens);
  for (int i = 0; i < kTextTokens; ++i) {
    // Letters, the blank and a few marks that the decoder looks up by text.
    static const std::string kMarks[] = {" ", " -", " '", ".", ",", "?"};
    vocab[i] = i < 26 ? std::string(1, static_cast<char>('a' + i)) : i < 32 ? kMarks[i - 26] : " w" + std::to_string(i);
  }
  for (const auto& [token, id] : said_ids) vocab[id] = token;
  w.i32(kTextTokens);
  for (const auto& token : vocab) {
    w.i32(static_cast<std::int32_t>(token.size()));
    w.bytes(token);
  }
  const std::int32_t as = d.audio_state, ts = d.text_state;
  w.tensor("encoder.positional_embedding", {as, kAudioCtx}, F32);
  w.tensor("encoder.conv1.weight", {3, kMels, as}, F16);
  w.tensor("encoder.conv1.bias", {1, as}, F32, '0');
  w.tensor("encoder.conv2.weight", {3, as, as}, F16);
  w.tensor("encoder.conv2.bias", {1, as}, F32, '0');
  w.tensor("encoder.ln_post.weight", {as}, F32, '1');
  w.tensor("encoder.ln_post.bias", {as}, F32, '0');
  for (int i = 0; i < d.audio_layers; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    layer(w, p, as);
    attention(w, p, "attn", as);
  }
  if (!script.empty()) {
    // Position p's embedding is a large multiple of a sign pattern that the
    // embedding of the p-th said token (end of text after the last) repeats:
    // it outweighs what the layers add, so the last norm hands the logits
    // that pattern, whose best match by far is that token.
    std::mt19937 signs(seed ^ 0x5a1du);
    std::bernoulli_distribution coin;
    std::map<std::int32_t, std::vector<float>> pattern;
    auto pattern_of = [&](std::int32_t id) -> const std::vector<float>& {
      auto [it, added] = pattern.try_emplace(id);
      if (added)
        for (std::int32_t i = 0; i < ts; ++i) it->second.push_back(coin(signs) ? 1.0f : -1.0f);
      return it->second;
    };
    script.push_back(kTextTokens);  // end of text
    Rows positions, embeddings;
    for (std::size_t p = 0; p < script.size(); ++p) {
      const auto& signs_of = pattern_of(script[p]);
      auto& row = positions[static_cast<std::int64_t>(p)];
      for (float v : signs_of) row.push_back(kSaidPosition * v);
    }
    for (const auto& [id, signs_of] : pattern) {
      auto& row = embeddings[id];
      for (float v : signs_of) row.push_back(kSaidEmbedding * v);
    }
    w.tensor("decoder.positional_embedding", {ts, kTextCtx}, F32, 'w', positions);
    w.tensor("decoder.token_embedding.weight", {ts, kVocab}, F16, 'w', embeddings);
    w.tensor("decoder.ln.weight", {ts}, F32, '1');
    w.tensor("decoder.ln.bias", {ts}, F32, '0');
  } else if (d.ends_at_once) {
    // The last layer's output becomes all ones, whose best match is the
    // end-of-text token's embedding of all ones.
    w.tensor("decoder.positional_embedding", {ts, kTextCtx}, F32);
    w.tensor("decoder.token_embedding.weight", {ts, kVocab}, F16, 'w',
             Rows{{kTextTokens, std::vector<float>(static_cast<std::size_t>(ts), 1.0f)}});
    w.tensor("decoder.ln.weight", {ts}, F32, '0');
    w.tensor("decoder.ln.bias", {ts}, F32, '1');
  } else {
    w.tensor("decoder.positional_embedding", {ts, kTextCtx}, F32);
    w.tensor("decoder.token_embedding.weight", {ts, kVocab}, F16);
    w.tensor("decoder.ln.weight", {ts}, F32, '1');
    w.tensor("decoder.ln.bias", {ts}, F32, '0');
  }
  for (int i = 0; i < d.text_layers; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    layer(w, p, ts);
    attention(w, p, "attn", ts);
    attention(w, p, "cross_attn", ts);
  }
}

}  // namespace korv::test
