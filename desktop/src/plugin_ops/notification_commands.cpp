/*
 * Shows and closes desktop notifications through blocking calls on the session bus, and answers
 * the page's permission queries with fixed values. The handlers share one Registry, which links
 * the page's own ids to the ids the server hands out. Showing a notification adds a link, and
 * closing uses it to name the right one to the server and then drops it. Channels are only stored
 * and given back; they do not affect how a notification is shown.
 */
#include "plugin_ops/notification_commands.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <set>

#include "context/app_context.h"
#include "plugin_ops/plugin_args.h"
#include "webview/gobject_ref.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// What the page has told the notification commands: one for each application, held by its
// commands.
struct Registry {
  // Filled only for notifications that carry an integer id; others are shown but cannot be listed
  // or closed from here.
  std::map<int64_t, uint32_t> active;  // the page's id -> the server's id
  std::map<std::string, json> channels;
  std::set<std::string> listeners;
};

// A missing or non-text member reads as empty, so a notification without a title or body is still
// sent.
std::string string_at(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes over a floating args and returns a reply the caller must unref. The calling thread waits
// for the answer, up to the default timeout that -1 selects. A null reply_type accepts a reply of
// any type.
Result<GVariant*> bus_call(const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // The call that would consume the floating args is not reached on this path, so they are sunk
    // and released here.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return Error(webview::take_error_text(error));
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kService, method, args, reply_type,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return Error(webview::take_error_text(error));
  return reply;
}

Result<void> show_one(Registry& reg, const json& options) {
  std::string title = string_at(options, "title");
  std::string body = notification_body_markup(string_at(options, "body"));
  // The 0 asks for a new notification instead of replacing one, the two null pointers build an
  // empty action list and empty hints, and the last -1 leaves the display time to the server.
  auto reply = bus_call("Notify",
                        g_variant_new("(susssasa{sv}i)", std::string(kProductName).c_str(), 0u, "",
                                      title.c_str(), body.c_str(), nullptr, nullptr, -1),
                        G_VARIANT_TYPE("(u)"));
  if (!reply) return reply.error();
  uint32_t server_id = 0;
  g_variant_get(*reply, "(u)", &server_id);
  g_variant_unref(*reply);
  // A page id used again is linked to the newest server id: after 7 is shown as 41 and then as 42,
  // closing 7 closes 42.
  if (options.is_object() && options.contains("id") && options["id"].is_number_integer()) {
    reg.active[options["id"].get<int64_t>()] = server_id;
  }
  return ok_result();
}

CommandResult notify(const CommandCall& call, Registry& reg) {
  const json& args = call.args.json();
  // The options may be nested under "options" or be the arguments themselves.
  json options = args.is_object() && args.contains("options") ? args["options"] : args;
  if (auto shown = show_one(reg, options); !shown) return shown.error();
  return json(nullptr);
}

CommandResult batch(const CommandCall& call, Registry& reg) {
  const json* list = arg_member(call, "notifications");
  if (!list || !list->is_array())
    return bad_arg(call, "notifications", "expected a list of notifications");
  // Stops at the first failure; the notifications before it have already been shown and stay so.
  for (const json& n : *list) {
    if (auto shown = show_one(reg, n); !shown) return shown.error();
  }
  return json(nullptr);
}

// Closes the listed notifications ({"notifications": [ids or {id}]}); all when none are listed.
CommandResult close_listed(const CommandCall& call, Registry& reg) {
  const json* list = arg_member(call, "notifications");
  std::vector<int64_t> ids;
  // An empty list is still a list and closes nothing. Only a missing or non-list argument selects
  // all the tracked ids.
  if (list && list->is_array()) {
    for (const json& n : *list) {
      if (n.is_number_integer()) ids.push_back(n.get<int64_t>());
      if (n.is_object() && n.contains("id") && n["id"].is_number_integer())
        ids.push_back(n["id"].get<int64_t>());
    }
  } else {
    for (const auto& [id, server] : reg.active) ids.push_back(id);
  }
  // Works from a copy of the ids, since entries are erased from the map on the way. With 7 linked
  // to 41, the list [7, {"id": 9}] closes 41 and passes over 9, which is not tracked.
  for (int64_t id : ids) {
    auto it = reg.active.find(id);
    if (it == reg.active.end()) continue;
    auto reply = bus_call("CloseNotification", g_variant_new("(u)", it->second), nullptr);
    // A failed close is not reported, and the link is dropped either way.
    if (reply) g_variant_unref(*reply);
    reg.active.erase(it);
  }
  return json(nullptr);
}

CommandResult active(const CommandCall&, Registry& reg) {
  json out = json::array();
  for (const auto& [id, server] : reg.active) out.push_back({{"id", id}});
  return out;
}

CommandResult create_channel(const CommandCall& call, Registry& reg) {
  const json* channel = arg_member(call, "channel");
  if (!channel || !channel->is_object() || !channel->contains("id") ||
      !(*channel)["id"].is_string()) {
    return bad_arg(call, "channel", "expected a channel with an id");
  }
  // A channel with an id already present replaces the stored one, and the whole object is kept for
  // list_channels.
  reg.channels[(*channel)["id"].get<std::string>()] = *channel;
  return json(nullptr);
}

CommandResult delete_channel(const CommandCall& call, Registry& reg) {
  auto id = arg_text(call, "id");
  if (!id) return id.error();
  // An unknown id erases nothing and still succeeds.
  reg.channels.erase(*id);
  return json(nullptr);
}

CommandResult list_channels(const CommandCall&, Registry& reg) {
  json out = json::array();
  for (const auto& [id, channel] : reg.channels) out.push_back(channel);
  return out;
}

CommandResult register_listener(const CommandCall& call, Registry& reg) {
  auto event = arg_text(call, "event");
  if (!event) return event.error();
  reg.listeners.insert(*event);
  return json(nullptr);
}

}  // namespace

// Escapes the text so that a server which reads markup in the body shows it literally: "R&D" is
// sent as "R&amp;D". The size is passed because a string_view need not end in a null character.
std::string notification_body_markup(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

void register_notification_commands(webview::App& app) {
  auto constant = [&](const char* name, json value) {
    app.add_command(name, {}, [value](const CommandCall&) -> CommandResult { return value; });
  };
  constant("plugin:notification|is_permission_granted", true);
  constant("plugin:notification|request_permission", "granted");
  constant("plugin:notification|permission_state", "granted");
  constant("plugin:notification|check_permissions", "granted");
  // Nothing is ever scheduled for later: the desktop server shows a notification at once.
  constant("plugin:notification|get_pending", json::array());
  constant("plugin:notification|register_action_types", nullptr);
  // Each handler's closure holds a share of the registry, so it lives as long as the commands do.
  auto registry = std::make_shared<Registry>();
  auto add = [&](const char* name, CommandResult (*handler)(const CommandCall&, Registry&)) {
    app.add_command(name, {},
                    [registry, handler](const CommandCall& c) { return handler(c, *registry); });
  };
  add("plugin:notification|notify", &notify);
  add("plugin:notification|show", &notify);
  add("plugin:notification|batch", &batch);
  add("plugin:notification|cancel", &close_listed);
  add("plugin:notification|remove_active", &close_listed);
  add("plugin:notification|get_active", &active);
  add("plugin:notification|register_listener", &register_listener);
  add("plugin:notification|create_channel", &create_channel);
  add("plugin:notification|delete_channel", &delete_channel);
  add("plugin:notification|list_channels", &list_channels);
}

}  // namespace nv
