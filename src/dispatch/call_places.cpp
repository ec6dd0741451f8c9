#include "dispatch/call_places.hpp"

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/unicode_space.hpp"
#include "data/data_folder.hpp"

namespace korv::dispatch {
namespace {

namespace fs = std::filesystem;

std::string normal_place(const fs::path& given) {
  fs::path p = given;
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    p = ec ? fs::path("/") / p : here / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// `inner` is `outer` or inside it.
bool place_within(std::string_view outer, std::string_view inner) {
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

// Who owns the first item below the data folder.
struct DataOwner {
  std::string_view name;
  Store store;
  bool with_suffixes;  // "config.json.1", the copies kept beside it
};
constexpr std::array<DataOwner, 16> kDataOwners = {{
    {"config.json", Store::Config, true},
    {"businesses.json", Store::Businesses, true},
    {"businesses", Store::BusinessFiles, false},
    {"user-profile.md", Store::BusinessFiles, false},
    {"personality.md", Store::BusinessFiles, false},
    {"website-info.md", Store::BusinessFiles, false},
    {"true-calling.json", Store::BusinessFiles, false},
    {"business-profile.md", Store::BusinessFiles, false},
    {"business-builder.json", Store::BusinessFiles, false},
    {"site-briefs", Store::BusinessFiles, false},
    {"avatars", Store::BusinessFiles, false},
    {"projects", Store::Chat, false},
    {"skills", Store::Skills, false},
    {"logs", Store::DataFolder, false},
    {"presets", Store::DataFolder, false},
    {"plugins", Store::DataFolder, false},
}};

StoreSet data_owner_of(std::string_view first) {
  for (const auto& o : kDataOwners) {
    if (first == o.name) return o.store;
    if (o.with_suffixes && first.size() > o.name.size() && first.starts_with(o.name) && first[o.name.size()] == '.')
      return o.store;
  }
  return StoreSet::all();  // what this list does not know may be anyone's
}

// The data folder as named, and as its links resolve when that differs.
// Every file command's call is ordered on the window's thread: the links
// are resolved once per data folder (again only while it does not exist).
std::vector<std::string> data_folder_roots() {
  auto dir = data::data_dir();
  if (!dir) return {};
  std::string named = normal_place(*dir);
  static std::mutex mutex;
  static std::string resolved_for;
  static std::vector<std::string> resolved;
  std::lock_guard lock(mutex);
  if (resolved_for == named) return resolved;
  std::vector<std::string> roots{named};
  std::unique_ptr<char, decltype(&::free)> real(::realpath(dir->c_str(), nullptr), &::free);
  if (!real) return roots;
  if (roots.front() != real.get()) roots.emplace_back(real.get());
  resolved_for = std::move(named);
  resolved = roots;
  return roots;
}

std::optional<CallPlaces> places_of(const Command& command, const CallArgs& args) {
  auto text = [&](const std::string& key) -> std::optional<std::string> {
    auto raw = args.raw(key);
    if (!raw || !*raw) return std::nullopt;
    auto value = json::read<std::string>(**raw);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  auto absent = [&](const std::string& key) {
    auto raw = args.raw(key);
    return raw && (!*raw || **raw == "null");
  };
  CallPlaces out;
  std::vector<bool> entries_only;
  for (const PlaceArg& p : command.places) {
    if (p.optional && absent(p.key)) continue;
    auto path = text(p.key);
    if (!path) return std::nullopt;
    fs::path place(*path);
    if (p.kind == PlaceArg::Kind::In || p.kind == PlaceArg::Kind::Beside) {
      auto name = text(p.name_key);
      if (!name) return std::nullopt;
      // The bodies take a name trimmed of white space, so the place is the trimmed one.
      const fs::path item(std::string(unicode::trim_unicode_space(*name)));
      place = (p.kind == PlaceArg::Kind::In ? place : fs::path(normal_place(place)).parent_path()) / item;
    }
    out.paths.push_back(normal_place(place));
    entries_only.push_back(p.kind == PlaceArg::Kind::Entries);
  }
  for (const std::string& root : data_folder_roots())
    for (std::size_t i = 0; i < out.paths.size(); ++i)
      out.owners |= testing::data_folder_owners(out.paths[i], root, entries_only[i]);
  return out;
}

}  // namespace

namespace testing {

StoreSet data_folder_owners(const std::string& place, const std::string& data, bool entries_only) {
  if (place == data) return StoreSet::all();
  // An ancestor: a listing sees only the data folder's own entry.
  if (place_within(place, data)) return entries_only ? StoreSet() : StoreSet::all();
  if (!place_within(data, place)) return {};
  std::string_view rest = std::string_view(place).substr(data.size() + 1);
  return data_owner_of(rest.substr(0, rest.find('/')));
}

}  // namespace testing

std::optional<CallPlaces> call_places(const Command& command, const IpcCall& call, AppHandle& app) {
  if (command.places.empty()) return std::nullopt;
  return places_of(command, CallArgs(call, app));
}

bool places_meet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (place_within(x, y) || place_within(y, x)) return true;
  return false;
}

}  // namespace korv::dispatch
