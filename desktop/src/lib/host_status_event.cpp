/*
 * Turns a host status into an ordered JSON object and emits it as finished text, so the order in
 * which keys are added here is the order the page receives.
 */
#include "lib/host_status_event.h"

namespace nv {

nlohmann::ordered_json host_status_payload(const HostStatus& status) {
  nlohmann::ordered_json p;
  p["state"] = std::string(host_state_name(status.state));
  // Each state adds only its own fields: a restarting status with attempt 2 carries "attempt":2
  // after "state" and no port or token.
  switch (status.state) {
    case HostState::kStarting:
      break;
    case HostState::kReady:
      p["port"] = status.port;
      p["token"] = status.token;
      break;
    case HostState::kRestarting:
      p["attempt"] = status.attempt;
      break;
    case HostState::kFailed:
      p["message"] = status.message;
      break;
  }
  return p;
}

void emit_host_status(const webview::Emitter& emitter, const HostStatus& status) {
  emit_ordered(emitter, kHostStatusEvent, host_status_payload(status));
}

void emit_ordered(const webview::Emitter& emitter, std::string_view event,
                  const nlohmann::ordered_json& payload) {
  (void)emitter.emit(event, webview::JsonText{webview::write_json(payload)});
}

}  // namespace nv
