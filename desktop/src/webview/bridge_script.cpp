/*
 * Builds both ends of the command channel: the script placed in the page, and the texts that cross
 * between page and layer. The same secret must go to bridge_script and parse_inbound_call, because
 * the script writes it into each call and the parser compares it. A call's id, chosen by the page,
 * comes back through reply_message so that the script can settle the matching promise. Nothing is
 * kept here between calls; pending calls and listeners live in the page.
 */
#include "webview/bridge_script.h"

#include <sodium.h>

#include <cstdlib>

namespace nv::webview {
namespace {

// Only the two properties defined at the end are visible to the page, and defineProperty's
// defaults make them read-only and permanent. invoke stores the promise in pending before posting,
// so a reply finds its entry; a failed post removes it again. listen wraps each handler in its own
// entry, so the same function registered twice is called twice and each returned function removes
// one registration. deliver walks a copy of the set, which lets a handler unregister while an
// event is being handed out.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var secret = "@SECRET@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  // Captured now, before any page script runs, so that later changes to these globals cannot
  // redirect calls or replies.
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function text(e) {
    return String((e && e.message) || e);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = { id: id, cmd: String(cmd), secret: secret };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.payload = "bytes";
      else if (args !== undefined) message.args = args;
      var body;
      try {
        body = stringify(message);
      } catch (e) {
        reject(text(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(body);
      } catch (e) {
        pending.delete(id);
        reject(text(e));
      }
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (e) {
      handler(e);
    };
    set.add(entry);
    return Promise.resolve(function () {
      var s = listeners.get(name);
      if (s) s.delete(entry);
    });
  }

  function deliver(m) {
    if (m.kind === "reply") {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    } else if (m.kind === "event") {
      var set = listeners.get(m.event);
      if (!set) return;
      Array.from(set).forEach(function (h) {
        try {
          h({ event: m.event, payload: m.payload });
        } catch (e) {
          console.error(e);
        }
      });
    }
  }

  function dispatch(batch) {
    var messages = parse(batch);
    for (var i = 0; i < messages.length; i++) deliver(messages[i]);
  }

  Object.defineProperty(window, "__nvBridge", { value: Object.freeze({ invoke: invoke, listen: listen }) });
  Object.defineProperty(window, "@DISPATCH@", { value: dispatch });
})();
)JS";

// Continues after the inserted text, so a replacement that contains the searched text cannot loop
// forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// Looks at every byte instead of stopping at the first difference, so the time taken does not tell
// how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string new_bridge_secret() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits per byte and the terminating zero: 33 characters for 16 bytes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The secret is pasted unescaped into a JavaScript string literal, so a quote or backslash in it
// would break the script.
std::string bridge_script(std::string_view secret) {
  std::string s(kScript);
  replace_all(s, "@SECRET@", secret);
  replace_all(s, "@HANDLER@", kMessageHandlerName);
  replace_all(s, "@DISPATCH@", kDispatchFunction);
  return s;
}

InboundResult parse_inbound_call(std::string_view text, std::string_view secret) {
  InboundResult r;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so returns
  // as kMalformed, the default refusal.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return r;
  auto s = j.find("secret");
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  // The parser stores non-negative integers as unsigned, so an id of 7 passes while -7, 7.0 and
  // "7" are refused.
  if (s == j.end() || !s->is_string() || id == j.end() || !id->is_number_unsigned() ||
      cmd == j.end() || !cmd->is_string()) {
    return r;
  }
  if (!same_secret(s->get_ref<const std::string&>(), secret)) {
    r.refusal = InboundRefusal::kBadSecret;
    return r;
  }
  r.call.id = id->get<uint64_t>();
  r.call.cmd = cmd->get<std::string>();
  if (auto a = j.find("args"); a != j.end()) r.call.args = std::move(*a);
  // Any other payload value is ignored and the call stays kJson.
  if (auto p = j.find("payload"); p != j.end() && *p == "bytes") r.call.payload = Payload::kBytes;
  r.ok = true;
  return r;
}

// For id 7 and the value text true this gives {"id":7,"kind":"reply","ok":true,"value":true}; for
// the error "no", {"error":"no","id":7,"kind":"reply","ok":false}.
std::string reply_message(uint64_t id, const CommandResult& result) {
  // The envelope's keys in byte order, the value spliced in as written.
  std::string m = R"({)";
  if (!result.ok()) m += R"("error":)" + write_json(nlohmann::json(result.message())) + ",";
  m += R"("id":)" + std::to_string(id) + R"(,"kind":"reply","ok":)";
  if (!result.ok()) return m + "false}";
  return m + R"(true,"value":)" + result.text() + "}";
}

std::string event_message(std::string_view event, const nlohmann::json& payload) {
  return event_message(event, JsonText{write_json(payload)});
}

std::string event_message(std::string_view event, const JsonText& payload) {
  return R"({"event":)" + write_json(nlohmann::json(event)) + R"(,"kind":"event","payload":)" +
         payload.text + "}";
}

}  // namespace nv::webview
