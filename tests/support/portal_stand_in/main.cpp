// A stand-in desktop portal for the tests' own session bus: it owns
// org.freedesktop.portal.Desktop and answers the FileChooser requests the way
// the portal does (a request handle, then the Response signal on it).
//
//   korv_portal_stand_in <folder>
//
// Each request is appended to <folder>/requests.txt as one line: the method,
// the title and the options as GVariant text. The answer is <folder>/answer:
// a path (sent as a file:// URI) or "cancel". "ready" is printed once the
// name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string folder;

const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

struct Answer {
  GDBusConnection* connection;
  std::string sender;
  std::string handle;
};

gboolean send_response(gpointer data) {
  auto* a = static_cast<Answer*>(data);
  std::ifstream in(folder + "/answer");
  std::string line;
  std::getline(in, line);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  guint32 code = 1;
  if (!line.empty() && line != "cancel") {
    code = 0;
    gchar* uri = g_filename_to_uri(line.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_free(uri);
  } else {
    // GTK 3 looks at "uris" whatever the response code; a cancel without it
    // crashed the program now and then, inside GTK's response handler.
    const gchar* none[] = {nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(none, -1));
  }
  g_dbus_connection_emit_signal(a->connection, a->sender.c_str(), a->handle.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  g_dbus_connection_flush_sync(a->connection, nullptr, nullptr);
  delete a;
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  gchar* printed = g_variant_print(options, TRUE);
  {
    std::ofstream log(folder + "/requests.txt", std::ios::app);
    log << method << "\t" << title << "\t" << printed << "\n";
  }
  g_free(printed);

  const gchar* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string escaped = sender + 1;  // ":1.42" -> "1_42"
  for (char& c : escaped)
    if (c == '.') c = '_';
  auto* answer = new Answer{connection, sender, "/org/freedesktop/portal/desktop/request/" + escaped + "/" + token};
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", answer->handle.c_str()));
  g_variant_unref(options);
  // After the reply, as the portal does once the user has chosen.
  g_timeout_add(50, &send_response, answer);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  return g_variant_new_uint32(3);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  folder = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 1;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &kVtable, nullptr,
                                         nullptr, &error))
    return 1;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
