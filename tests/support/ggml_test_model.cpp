#include "support/ggml_test_model.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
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

enum TensorType : std::int32_t { F32 = 0, F16 = 1 };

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

  // kind: 'w' random weights, '1' ones, '0' zeros. `row` (with `row_size`
  // values) is written as ones whatever the kind.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, TensorType type, char kind = 'w',
              std::int64_t row = -1, std::size_t row_size = 0) {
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
    if (type == F32) {
      std::vector<float> data(count);
      for (auto& v : data) v = kind == 'w' ? normal(random_) : kind == '1' ? 1.0f : 0.0f;
      out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(count * 4));
    } else {
      std::vector<std::uint16_t> data(count);
      for (auto& v : data) v = to_half(kind == 'w' ? normal(random_) : kind == '1' ? 1.0f : 0.0f);
      if (row >= 0)
        for (std::size_t i = 0; i < row_size; ++i) data[static_cast<std::size_t>(row) * row_size + i] = to_half(1.0f);
      out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(count * 2));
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
  // The text tokens; whisper.cpp names the special ones itself.
  w.i32(kTextTokens);
  for (int i = 0; i < kTextTokens; ++i) {
    // Letters, the blank and a few marks that the decoder looks up by text.
    static const std::string kMarks[] = {" ", " -", " '", ".", ",", "?"};
    const std::string token = i < 26   ? std::string(1, static_cast<char>('a' + i))
                              : i < 32 ? kMarks[i - 26]
                                       : " w" + std::to_string(i);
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
  w.tensor("decoder.positional_embedding", {ts, kTextCtx}, F32);
  if (d.ends_at_once) {
    // The last layer's output becomes all ones, whose best match is the
    // end-of-text token's embedding of all ones.
    w.tensor("decoder.token_embedding.weight", {ts, kVocab}, F16, 'w', kTextTokens, static_cast<std::size_t>(ts));
    w.tensor("decoder.ln.weight", {ts}, F32, '0');
    w.tensor("decoder.ln.bias", {ts}, F32, '1');
  } else {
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
