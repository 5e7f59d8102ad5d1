// The window's side of a build switch in keeper mode: the "switch" request that asks the keeper
// to run this window's own build (its host, and the keeper program it carries when it has an
// installed host), from the carried copy in the data folder when one can be prepared. Runs on
// the thread of the command (the main thread); it blocks for the copy and the request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"

namespace nv {

struct LinkState;

inline constexpr unsigned kSwitchRequestSecs = 10;

// The request for the window whose executable is exe (nothing when it cannot be found). May
// prepare the carried copy, never replacing a copy that differs.
nlohmann::json build_switch_request(const LinkState& link, const std::optional<std::string>& exe);

// Sends the request for the current executable: success once the keeper accepted the switch,
// else the failed request's text unchanged.
Result<void> request_build_switch(const LinkState& link);

}  // namespace nv
