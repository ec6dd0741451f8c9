/*
 * Writes and reads the entries of a save record as self-delimiting pieces of text. The kind's
 * letter tells the reader how many NUL-ended fields follow, and the checksum after them shows
 * whether the entry is whole. Encoding and decoding therefore depend on the same field counts, and
 * a new kind needs its count in form_of() before it can be read back.
 */
#include "data/save_record.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace korv::data::save_record {
namespace {

constexpr std::size_t kChecksumDigits = 8;

// Covers the kind letter and the fields with their NULs. The multiplication wraps at 32 bits,
// which is well defined for unsigned values.
std::uint32_t checksum(std::string_view bytes) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

struct Form {
  Kind kind;
  std::size_t fields;
  bool without_lifetime = false;  // an entry written before the lifetime was noted
};

std::optional<Form> form_of(char kind) {
  switch (kind) {
    // Older letters map to today's kinds with two fields fewer: 'M' reads 4 fields where 'm' reads
    // 6.
    case 'D': return Form{Kind::Folder, 3, true};
    case 'M': return Form{Kind::Made, 4, true};
    case 'I': return Form{Kind::MadeInside, 2, true};
    case 'K': return Form{Kind::KeptOnceReplaced, 4, true};
    default: break;
  }
  // An unknown letter matches no case and ends up as nullopt, as does the zero byte of a zeroed
  // page.
  switch (static_cast<Kind>(kind)) {
    case Kind::Folder: return Form{Kind::Folder, 3 + kLifetimeFields};
    case Kind::File:
    case Kind::Tree:
    case Kind::NotMade:
    case Kind::FoldersIfEmpty: return Form{static_cast<Kind>(kind), 2};
    case Kind::InPlace: return Form{Kind::InPlace, kInPlaceFieldCount};
    case Kind::Made:
    case Kind::KeptOnceReplaced: return Form{static_cast<Kind>(kind), 4 + kLifetimeFields};
    case Kind::MadeInside: return Form{Kind::MadeInside, 2 + kLifetimeFields};
    case Kind::Staged: return Form{Kind::Staged, kStagedFieldCount};
    case Kind::SaidIfCutShort: return Form{Kind::SaidIfCutShort, 1};
    case Kind::SaidUnlessPlaced: return Form{Kind::SaidUnlessPlaced, 5};
    case Kind::TargetWasAbsent: return Form{Kind::TargetWasAbsent, 0};
    case Kind::SentOrder: return Form{Kind::SentOrder, 2};
  }
  return std::nullopt;
}

template <typename Fields>
std::string encode_fields(Kind kind, const Fields& fields) {
  std::string out(1, static_cast<char>(kind));
  // A field must hold no NUL itself, since the reader would end it there.
  for (std::string_view field : fields) {
    out += field;
    out.push_back('\0');
  }
  out += fmt::format("{:08x}\n", checksum(out));
  return out;
}

}  // namespace

std::string encode(Kind kind, std::initializer_list<std::string_view> fields) { return encode_fields(kind, fields); }
std::string encode(Kind kind, const std::vector<std::string>& fields) { return encode_fields(kind, fields); }

std::array<std::string, 5> file_state(const struct stat& st) {
  // The nanoseconds are padded to nine digits: 5 s and 7 ns give "5.000000007", distinct from 5 s
  // and 70 ns.
  auto time = [](const timespec& t) { return fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec); };
  return {fmt::format("{}", static_cast<unsigned long long>(st.st_dev)),
          fmt::format("{}", static_cast<unsigned long long>(st.st_ino)), fmt::format("{}", st.st_size),
          time(st.st_mtim), time(st.st_ctim)};
}

// The kind is not checked, so call this only for kinds that close with a lifetime; the last two
// fields of another kind would be taken for one.
Lifetime noted_lifetime(const Entry& e) {
  if (e.fields.size() < kLifetimeFields) return {};
  return {e.fields[e.fields.size() - 2], e.fields[e.fields.size() - 1]};
}

std::vector<Entry> decode(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto form = form_of(text.front());
    if (!form) break;
    Entry entry{form->kind, {}};
    std::size_t at = 1;
    while (entry.fields.size() < form->fields) {
      const auto end = text.find('\0', at);
      if (end == std::string_view::npos) return entries;
      entry.fields.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    // For File with "0" and "a", the letter and fields take 5 bytes, so at is 5 and the entry
    // needs 14 with its 8 digits and newline.
    if (text.size() < at + kChecksumDigits + 1 || text[at + kChecksumDigits] != '\n') break;
    if (text.substr(at, kChecksumDigits) != fmt::format("{:08x}", checksum(text.substr(0, at)))) break;
    // Adds the two empty lifetime fields, so callers see one layout for old and new entries.
    if (form->without_lifetime) entry.fields.resize(entry.fields.size() + kLifetimeFields);
    entries.push_back(std::move(entry));
    text.remove_prefix(at + kChecksumDigits + 1);
  }
  return entries;
}

}  // namespace korv::data::save_record
