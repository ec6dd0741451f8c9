#include "app/command_table.hpp"
#include "app/exit_cleanup.hpp"
#include "app/startup_hooks.hpp"
#include "bridge/bridge_server.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv::tunnel {

void register_commands(CommandTable& t) {
  t.sync_off_window("tunnel_check", {}, &tunnel_check);
  t.sync_off_window("tunnel_download", {}, &tunnel_download);
  t.sync_off_window("tunnel_get_named_config", {}, &tunnel_get_named_config);
  t.sync_off_window("tunnel_save_named_token", {"token"}, &tunnel_save_named_token);
  t.sync_off_window("tunnel_clear_named_token", {}, &tunnel_clear_named_token);
  // Changes config.json: off the window's thread.
  t.sync_off_window("tunnel_save_named_public_url", {"publicUrl"}, &tunnel_save_named_public_url);
  // Start, stop and status in the order they were sent, off the window's
  // thread (a start waits up to 20 s for the address).
  t.sync_off_window("tunnel_start", {}, &tunnel_start);
  t.sync_off_window("tunnel_stop", {}, &tunnel_stop);
  t.sync_off_window("tunnel_status", {}, &tunnel_status);

  app::startup_hooks::set_tunnel_watchdog_start(&start_tunnel_watchdog);
  exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Tunnel, &stop_tunnel_child_for_exit);
  bridge::set_bridge_gone_hook(&stop_tunnel_for_gone_bridge);
}

}  // namespace korv::tunnel
