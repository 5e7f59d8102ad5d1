// The keeper client: one request on a new keeper.sock connection and the keeper's answer. Used
// by the window program and by a starting keeper probing a lock holder. No shared state; any
// thread; blocks for up to the time-out per send and per receive.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace nv {

// The whole answer when its "ok" is true; otherwise the keeper's "error" text or one of the
// client's own texts (see client.cpp). A time-out of 0 is taken as 1 s: the socket layer would
// read 0 as no limit at all.
Result<nlohmann::json> keeper_request(const std::string& sock_path, const nlohmann::json& request,
                                      unsigned timeout_secs);

// {"op":"status"} with 2 s time-outs; true when the keeper answered "ok" true.
bool keeper_is_answering(const std::string& sock_path);

// "the keeper closed the connection without answering".
std::string closed_without_answer();

}  // namespace nv
