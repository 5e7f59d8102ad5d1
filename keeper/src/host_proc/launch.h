// What the host supervisor runs and the owner's hook that produces it: the command (`LaunchSpec`),
// the provider's error (`LaunchError`) and the provider itself, asked on the supervisor thread
// before every start. Plain values; any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nv {

struct LaunchSpec {
  // A path, or a bare name looked up in the PATH of the host's environment.
  std::string program;
  std::vector<std::string> args;
  // Added on top of the inherited environment; later pairs override earlier ones.
  std::vector<std::pair<std::string, std::string>> env;
  // Names left out of the inherited environment (settings of the starting program's own).
  std::vector<std::string> unset = {};

  bool operator==(const LaunchSpec&) const = default;
};

struct LaunchError {
  // Whether asking again later can help.
  bool retry = false;
  std::string message;

  bool operator==(const LaunchError&) const = default;
};

using LaunchResult = std::variant<LaunchSpec, LaunchError>;

// A shareable callable: copies share whatever state it captures (usually through a shared_ptr),
// which the supervisor releases when it ends.
using LaunchProvider = std::function<LaunchResult()>;

}  // namespace nv
