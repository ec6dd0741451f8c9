// The commands of the data folder, configuration and businesses.
#include "data/avatars.hpp"
#include "data/businesses.hpp"
#include "data/config_commands.hpp"
#include "data/documents.hpp"
#include "data/kept_at_quit.hpp"
#include "data/pin.hpp"
#include "data/presets.hpp"
#include "data/settings.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_touches.hpp"

namespace korv::data {

void register_commands(CommandTable& t) {
  // config.json's and businesses.json's changes wait for another copy's
  // update lock: off the window's thread. The secrets that the file held
  // were moved to the store at the start: get_config only reads.
  t.sync_off_window("get_config", {}, &get_config).reads(Store::Config | Store::Secrets);
  t.sync("get_image_provider_settings", {}, &get_image_provider_settings).reads(Store::Config);
  // A change of our own stores that the road out never ran keeps what it was
  // given; the next start applies it (data/kept_at_quit.hpp).
  add_data_unrun_appliers();
  t.sync_off_window("save_config", {"config"}, &save_config)
      .changes(Store::Config | Store::Secrets)
      .keeps_if_unrun(&keep_unrun_settings);
  t.sync_off_window("get_user_profile", {}, &get_user_profile).reads(Store::BusinessFiles).answers_large();
  t.sync_off_window("save_user_profile", {"content"}, &save_user_profile).changes(Store::BusinessFiles);
  t.sync_off_window("save_personality", {"content"}, &save_personality).changes(Store::BusinessFiles);
  t.sync_off_window("list_avatar_files", {}, &list_avatar_files).reads(Store::BusinessFiles);
  t.sync_off_window("save_avatar_file", {"name", "data"}, &save_avatar_file).changes(Store::BusinessFiles);
  t.sync_off_window("load_personality", {}, &load_personality).reads(Store::BusinessFiles);
  t.sync_off_window("read_preset_personality", {"name"}, &read_preset_personality).reads(Store::DataFolder);
  t.sync_off_window("ensure_presets_folder", {}, &ensure_presets_folder).changes(Store::DataFolder);
  t.sync_off_window("open_presets_folder", {}, &open_presets_folder).changes(Store::DataFolder);
  // Makes the logs folder when missing, which leaves every log as it was.
  t.sync_off_window("open_logs_folder", {}, &open_logs_folder).reads(Store::DataFolder);
  t.sync_off_window("save_website_info", {"content"}, &save_website_info).changes(Store::BusinessFiles);
  t.sync_off_window("get_website_info", {}, &get_website_info).reads(Store::BusinessFiles);
  t.sync_off_window("save_site_brief", {"siteId", "content"}, &save_site_brief).changes(Store::BusinessFiles);
  t.sync_off_window("get_site_brief", {"siteId"}, &get_site_brief).reads(Store::BusinessFiles);
  // A business profile in a folder the caller names goes the road of the file
  // browser's saves, which may wait for another write in place's lock:
  // off the window's thread, like fs_write_*. Without a business id the
  // business is the selected one, kept in config.json.
  t.sync_off_window("save_business_profile", {"content", "businessId", "targetDir"}, &save_business_profile)
      .reads(Store::Config)
      .changes(Store::BusinessFiles | Store::UserFiles);
  // A profile found in the business folder is read there until a save
  // through the folder named moves it.
  t.sync_off_window("get_business_profile", {"businessId", "targetDir"}, &get_business_profile)
      .reads(Store::Config | Store::BusinessFiles | Store::UserFiles)
      .answers_large();
  t.sync_off_window("save_bb_state", {"content", "businessId"}, &save_bb_state)
      .reads(Store::Config)
      .changes(Store::BusinessFiles);
  t.sync_off_window("get_bb_state", {"businessId"}, &get_bb_state).reads(Store::Config | Store::BusinessFiles);
  t.sync_off_window("save_tc_state", {"content"}, &save_tc_state).changes(Store::BusinessFiles);
  t.sync_off_window("get_tc_state", {}, &get_tc_state).reads(Store::BusinessFiles);
  t.sync("list_businesses", {}, &list_businesses).reads(Store::Config | Store::Businesses);
  t.sync_off_window("create_business", {"name"}, &create_business)
      .changes(Store::Businesses | Store::BusinessFiles)
      .keeps_if_unrun(&keep_unrun_new_business);
  t.sync_off_window("rename_business", {"businessId", "name"}, &rename_business)
      .changes(Store::Businesses)
      .keeps_if_unrun(&keep_unrun_business_name);
  // The selection lives in config.json.
  t.sync_off_window("set_active_business", {"businessId"}, &set_active_business)
      .changes(Store::Config)
      .keeps_if_unrun(&keep_unrun_active_business);
  // Copies the documents, the agents and their histories of before there were
  // businesses into the default business, and writes the list when missing.
  t.sync_off_window("migrate_to_businesses", {}, &migrate_to_businesses)
      .changes(Store::Businesses | Store::BusinessFiles | Store::Agents);
  // A small read of config.json, in the order like every other call: a PIN
  // set or cleared just before is seen.
  t.sync("has_pin", {}, &has_pin).reads(Store::Config);
  t.sync_off_window("set_pin", {"pin"}, &set_pin).changes(Store::Config).keeps_if_unrun(&keep_unrun_pin);
  t.sync_off_window("verify_pin", {"pin"}, &verify_pin).reads(Store::Config);
  t.sync_off_window("clear_pin", {}, &clear_pin).changes(Store::Config).keeps_if_unrun(&keep_unrun_cleared_pin);
  // The settings and publishing targets, kept by the Node program; a child
  // reads its environment only to start.
  auto kept = node::kept_by_node(t, Store::BusinessFiles, Store::BusinessFiles);
  t.async("settings_migrate_targets", {"data"}, &settings::migrate_targets);
  t.async("settings_kv_set", {"key", "value"}, &settings::kv_set);
  t.async("settings_kv_get", {"key"}, &settings::kv_get).changes({});
  t.async("settings_target_delete", {"id"}, &settings::target_delete);
  t.async("settings_target_upsert", {"data", "businessId"}, &settings::target_upsert);
  t.async("settings_targets_list", {"businessId"}, &settings::targets_list).changes({});
}

}  // namespace korv::data
