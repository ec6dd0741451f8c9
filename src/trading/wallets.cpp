#include "trading/wallets.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/set_aside.hpp"
#include "core/store_door.hpp"
#include "core/update_lock.hpp"
#include "data/text_file.hpp"
#include "data/data_folder.hpp"

namespace korv::trading {
namespace fs = std::filesystem;
namespace {

Result<fs::path> data_file(std::string_view name) {
  auto dir = data::data_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / name;
}

Status create_parent(const fs::path& path) { return files::create_dirs(path.parent_path()); }

// Writes a store whole; one its reader could not read back is refused.
Status write_store(const fs::path& target, std::string_view store, const Json& value) {
  const std::string text = json::dump_pretty(value);
  if (auto fits = data::fits_read_bound(store, text); !fits) return fits;
  return files::write_atomic(target, text);
}

// A store about to be replaced that does not parse (or parses to a value
// `usable` refuses) moves aside first rather than being lost; its value
// otherwise, nothing when there is none. One that no read can ever take (not
// a regular file, too large) moves aside unread the same way, or no save
// could ever replace it. A read that fails otherwise (no permission, a
// failing disk) may pass next time: that is an error and the file is left be.
Result<std::optional<Json>> read_store(const fs::path& target, bool (*usable)(const Json&)) {
  auto text = data::read_bytes_if_exists(target);
  if (!text) {
    if (!data::never_readable(target)) return fail(std::move(text.error()));
    if (auto kept = files::set_aside(target); !kept) {
      return fail("could not set the unreadable copy aside: {}", kept.error());
    }
    return std::optional<Json>();
  }
  if (!*text) return std::optional<Json>();
  if (auto value = json::parse(**text); value && usable(*value)) return std::optional<Json>(std::move(*value));
  if (auto kept = files::set_aside(target); !kept) return fail("could not set the damaged copy aside: {}", kept.error());
  return std::optional<Json>();
}

}  // namespace

Result<fs::path> get_wallets_path() { return data_file("wallets.json"); }
Result<fs::path> get_trading_limits_path() { return data_file("trading-limits.json"); }

Result<Json> load_wallets() {
  store_door::read(Store::Trading);
  auto path = get_wallets_path();
  if (!path) return fail(std::move(path.error()));
  // Bounded, and a FIFO in its place fails at once instead of holding the caller.
  auto text = data::read_text_if_exists(*path);
  if (!text) return fail("Failed to read wallets: {}", text.error());
  if (!*text) return Json::array();
  auto value = json::parse(**text);
  if (!value) return fail("Failed to parse wallets: {}", value.error());
  return std::move(*value);
}

Result<std::string> save_wallets(const Json& wallets) {
  store_door::change(Store::Trading);
  auto path = get_wallets_path();
  if (!path) return fail(std::move(path.error()));
  if (auto st = create_parent(*path); !st) return fail("Failed to create .korv dir: {}", st.error());
  auto held = files::lock_for_update(*path);
  if (!held) return fail(std::move(held.error()));
  // The file a link names is replaced, not the link: a user who keeps the
  // list elsewhere behind a link keeps it there.
  auto target = files::link_target(*path);
  if (!target) return fail(std::move(target.error()));
  // Its entries name secret-store entries: a list that does not parse is
  // kept aside, not overwritten.
  if (auto old = read_store(*target, [](const Json&) { return true; }); !old) return fail("Failed to read wallets: {}", old.error());
  if (auto st = write_store(*target, "wallets.json", wallets); !st) return fail("Failed to write wallets: {}", st.error());
  return std::string("Wallets saved");
}

Json default_trading_limits() {
  return {{"tradingEnabled", false},
          {"maxTradeSizeUsd", 100.0},
          {"allowedAssets", "BTC-USD,ETH-USD,SOL-USD"},
          {"requireConfirmation", true}};
}

Json load_all_trading_limits() {
  store_door::read(Store::Trading);
  auto path = get_trading_limits_path();
  if (!path) return Json::object();
  auto text = data::read_bytes_if_exists(*path);
  if (!text || !*text) return Json::object();
  auto value = json::parse(**text);
  if (!value) return Json::object();
  return std::move(*value);
}

Json get_trading_limits(const std::string& wallet_id) {
  Json all = load_all_trading_limits();
  if (all.is_object()) {
    if (auto it = all.find(wallet_id); it != all.end()) return *it;
  }
  return default_trading_limits();
}

Result<Json> save_trading_limits(const std::string& wallet_id, const Json& limits) {
  store_door::change(Store::Trading);
  auto path = get_trading_limits_path();
  if (!path) return fail(std::move(path.error()));
  if (auto st = create_parent(*path); !st) return fail(std::move(st.error()));
  auto held = files::lock_for_update(*path);
  if (!held) return fail(std::move(held.error()));
  auto target = files::link_target(*path);
  if (!target) return fail(std::move(target.error()));
  // A document that does not parse, or is no object (so holds no wallet's
  // limits), counts as empty, so the save starts a new one.
  auto old = read_store(*target, [](const Json& v) { return v.is_object(); });
  if (!old) return fail("Failed to read trading limits: {}", old.error());
  Json all = old->value_or(Json::object());
  all[wallet_id] = limits;
  if (auto st = write_store(*target, "trading-limits.json", all); !st) return fail(std::move(st.error()));
  return Json(nullptr);
}

}  // namespace korv::trading
