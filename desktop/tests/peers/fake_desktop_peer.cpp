// A stand-in for the desktop's services on the private session bus of a window test: it owns
// org.freedesktop.FileManager1 and org.freedesktop.Notifications and records every call with its
// arguments, and records the launcher entry updates that applications broadcast. One line per
// event, appended to the file named by the first argument; "ready" once the name is owned. Runs
// until killed.
//
//   fake-desktop-peer <log file>
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Log stream shared by the call handler, the signal handler and the name callbacks. The main loop
// dispatches them all on the main thread, so neither this pointer nor the count of owned names
// needs a lock. main opens it before asking for a name, because a callback may write as soon as
// the loop runs.
FILE* g_record_file = nullptr;

void record(const std::string& line) {
  std::fprintf(g_record_file, "%s\n", line.c_str());
  // The process ends by being killed, so a line left in the stdio buffer would be lost, and a
  // reader polling the log would not see it in time.
  std::fflush(g_record_file);
}

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  gchar* text = g_variant_print(params, FALSE);
  record(std::string(method) + " " + text);
  g_free(text);
  std::string name = method;
  if (name == "Notify") {
    // Every notification gets id 1, so callers cannot tell two apart by id.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else if (name == "GetCapabilities") {
    const char* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // The remaining methods declare no out arguments, so null stands for an empty reply. Without
    // it a caller waiting for the answer would run into its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void on_launcher_update(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer) {
  gchar* text = g_variant_print(params, FALSE);
  record(std::string(signal) + " " + text);
  g_free(text);
}

const GDBusInterfaceVTable kVtable = {&on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The indexes follow the order of the interfaces in the XML; reordering them there would put
  // each interface on the wrong path.
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                    &kVtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[1],
                                    &kVtable, nullptr, nullptr, nullptr);
  // Each registration holds its own reference to its interface description.
  g_dbus_node_info_unref(node);
  // Null sender and object path match updates from any application.
  g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                     nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     &on_launcher_update, nullptr, nullptr);
}

// "ready" once both names are owned.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  static int owned = 0;
  if (++owned == 2) record("ready");
}

// Also runs when the bus cannot be reached or another process already owns a name.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  record("name lost");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-desktop-peer <log file>\n");
    return 2;
  }
  g_record_file = std::fopen(argv[1], "a");
  if (!g_record_file) return 1;
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 &on_bus, &on_name, &on_name_lost, nullptr, nullptr);
  // No bus callback here: the first request's on_bus registers both objects, and it runs before
  // that name is acquired, hence before "ready".
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 nullptr, &on_name, &on_name_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
