#include "bridge/bridge_server.hpp"
#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "startup/startup_hooks.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv::tunnel {

void register_commands(CommandTable& t) {
  // The tunnel's child and address belong with the bridge it publishes; its
  // named token is a secret, its public URL and auto start live in
  // config.json, and cloudflared and "tunnel-url.txt" beside the data folder.
  auto d = t.touching(Store::Config | Store::Bridge | Store::DataFolder, {});
  t.sync_off_window("tunnel_check", {}, &tunnel_check);
  t.sync_off_window("tunnel_download", {}, &tunnel_download).changes(Store::Bridge | Store::DataFolder);
  t.sync_off_window("tunnel_get_named_config", {}, &tunnel_get_named_config)
      .reads(Store::Config | Store::Secrets | Store::Bridge);
  t.sync_off_window("tunnel_save_named_token", {"token"}, &tunnel_save_named_token)
      .reads(Store::Config | Store::Bridge)
      .changes(Store::Secrets);
  t.sync_off_window("tunnel_clear_named_token", {}, &tunnel_clear_named_token)
      .reads(Store::Config | Store::Bridge)
      .changes(Store::Secrets);
  // Changes config.json: off the window's thread.
  t.sync_off_window("tunnel_save_named_public_url", {"publicUrl"}, &tunnel_save_named_public_url)
      .reads(Store::Secrets | Store::Bridge)
      .changes(Store::Config);
  // Start, stop and status in the order they were sent, off the window's
  // thread (a start waits up to 20 s for the address). A status stops a
  // tunnel whose bridge is gone, so it changes the tunnel as well.
  constexpr StoreSet kRun = Store::Config | Store::Bridge | Store::DataFolder;
  // Once the start has its child, it holds only the order of the three.
  t.sync_off_window("tunnel_start", {}, &tunnel_start).reads(kRun | Store::Secrets).changes(kRun).long_work().in_turn("tunnel");
  t.sync_off_window("tunnel_stop", {}, &tunnel_stop).reads(kRun).changes(kRun).in_turn("tunnel");
  t.sync_off_window("tunnel_status", {}, &tunnel_status)
      .reads(kRun)
      .changes(Store::Bridge | Store::DataFolder)
      .in_turn("tunnel");

  startup_hooks::set_tunnel_watchdog_start(&start_tunnel_watchdog);
  exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Tunnel, &stop_tunnel_child_for_exit);
  bridge::set_bridge_gone_hook(&stop_tunnel_for_gone_bridge);
}

}  // namespace korv::tunnel
