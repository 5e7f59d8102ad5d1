#include "plugin_ops/app_info_commands.h"

#include <memory>
#include <set>

#include "context/app_context.h"
#include "plugin_ops/plugin_args.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

// The application events the page has asked to hear; the events themselves reach it through the
// bridge's listeners. One set for each application, kept by its two commands.
using Listeners = std::shared_ptr<std::set<std::string>>;

CommandResult engine_version(const CommandCall&) {
  return json(std::to_string(webkit_get_major_version()) + "." +
              std::to_string(webkit_get_minor_version()) + "." +
              std::to_string(webkit_get_micro_version()));
}

CommandResult register_listener(const CommandCall& call, std::set<std::string>& listeners) {
  auto event = arg_text(call, "event");
  if (!event) return event.error();
  listeners.insert(*event);
  return json(nullptr);
}

CommandResult remove_listener(const CommandCall& call, std::set<std::string>& listeners) {
  auto event = arg_text(call, "event");
  if (!event) return event.error();
  listeners.erase(*event);
  return json(nullptr);
}

}  // namespace

void register_app_info_commands(webview::App& app) {
  auto constant = [&](const char* name, json value) {
    app.add_command(name, {}, [value](const CommandCall&) -> CommandResult { return value; });
  };
  constant("plugin:app|name", std::string(kProductName));
  constant("plugin:app|version", std::string(kAppVersion));
  constant("plugin:app|identifier", std::string(kAppIdentifier));
  // The program cannot tell which package it was installed from.
  constant("plugin:app|bundle_type", nullptr);
  constant("plugin:app|supports_multiple_windows", false);
  app.add_command("plugin:app|framework_version", {}, &engine_version);
  Listeners listeners = std::make_shared<std::set<std::string>>();
  app.add_command("plugin:app|register_listener", {},
                  [listeners](const CommandCall& c) { return register_listener(c, *listeners); });
  app.add_command("plugin:app|remove_listener", {},
                  [listeners](const CommandCall& c) { return remove_listener(c, *listeners); });
}

}  // namespace nv
