/*
 * Answers the page's event calls. Each call first has its event name checked by the same helper;
 * listen then hands out a listener id, unlisten only confirms, and emit and emit_to pass the
 * payload to the application's emitter. What the emitter returns is dropped, so the page gets null
 * once its arguments were accepted.
 */
#include "plugin_ops/event_commands.h"

#include <memory>

#include "plugin_ops/plugin_args.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

Result<std::string> event_arg(const CommandCall& call) {
  auto event = arg_text(call, "event");
  if (!event) return event.error();
  if (!valid_event_name(*event)) {
    return bad_arg(call, "event",
                   "event names hold only letters, digits, \"-\", \"/\", \":\" and \"_\"");
  }
  return event;
}

// A missing payload travels as JSON null, so an event without data is still emitted.
json payload_of(const CommandCall& call) {
  const json* p = arg_member(call, "payload");
  return p ? *p : json(nullptr);
}

// The page's listener ids come from a counter of each application's own.
CommandResult listen(const CommandCall& call, uint32_t& next) {
  auto event = event_arg(call);
  if (!event) return event.error();
  // Post-increment: with the counter starting at 1 the first call answers 1 and the next 2. A
  // refused name uses up no id.
  return json(next++);
}

CommandResult unlisten(const CommandCall& call) {
  auto event = event_arg(call);
  if (!event) return event.error();
  return json(nullptr);
}

CommandResult emit(const CommandCall& call) {
  auto event = event_arg(call);
  if (!event) return event.error();
  (void)call.app.emitter().emit(*event, payload_of(call));
  return json(nullptr);
}

// The target is a window label, or {"kind": ..., "label": ...}; the only window is "main".
CommandResult emit_to(const CommandCall& call) {
  auto event = event_arg(call);
  if (!event) return event.error();
  const json* target = arg_member(call, "target");
  std::string label;
  if (target && target->is_string()) {
    label = target->get<std::string>();
  } else if (target && target->is_object() && target->contains("label") &&
             (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  } else {
    return bad_arg(call, "target", "expected a window label");
  }
  // A label that names no window is not an error: nothing is emitted and the page still gets null.
  if (call.app.window(label)) (void)call.app.emitter().emit(*event, payload_of(call));
  return json(nullptr);
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges, so the result does not depend on the locale: "file:saved/1" passes,
    // while a dot, a space or a byte of a non-ASCII letter is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void register_event_commands(webview::App& app) {
  // The closure shares ownership, so the counter outlives this function and lasts as long as the
  // command.
  auto next_listener = std::make_shared<uint32_t>(1);
  app.add_command("plugin:event|listen", {},
                  [next_listener](const CommandCall& c) { return listen(c, *next_listener); });
  app.add_command("plugin:event|unlisten", {}, &unlisten);
  app.add_command("plugin:event|emit", {}, &emit);
  app.add_command("plugin:event|emit_to", {}, &emit_to);
}

}  // namespace nv
