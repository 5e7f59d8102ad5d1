// The "switch" request (see build_switch.h). Main thread.
#include "lib/build_switch.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/json_read.h"
#include "base/utf8.h"
#include "keeper/args.h"
#include "keeper/client.h"
#include "lib/keeper_link.h"
#include "lib/launch_plan.h"
#include "lib/link_state.h"
#include "plugin_ops/resource_dir.h"

namespace nv {

nlohmann::json build_switch_request(const LinkState& link, const std::optional<std::string>& exe) {
  std::optional<std::string> keeper_program;
  if (exe) {
    const std::string beside =
        keeper_program_path(std::filesystem::path(*exe).parent_path().string());
    struct stat st {};
    // A keeper program beside the executable counts only if it is a regular file. Otherwise the
    // window's own executable is named as the keeper.
    keeper_program = ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? beside : *exe;
  }
  BuildSource source = link.window_build;

  // As if no keeper answered: a window that would start a copy of its keeper moves to one.
  LaunchFacts facts = link.facts;
  facts.keeper_answers = false;
  facts.keeper_program_beside = exe && sibling_keeper_exists(*exe);
  if (decide_launch_plan(facts).kind == PlanKind::kStartKeeperCopy) {
    // When no copy can be prepared, the program and the build source chosen above stay in the
    // request.
    if (auto copy = prepare_keeper_copy(link, false, exe)) {
      keeper_program = keeper_program_path(*copy);
      // Paths may hold bytes that are not UTF-8, and the JSON library throws on those when it
      // writes text; they are replaced first.
      source.host_dir = utf8_lossy(*copy + "/host");
    }
  }

  std::string source_text;
  build_source_json(source, source_text);
  nlohmann::json request;
  request["op"] = "switch";
  request["source"] = parse_json(source_text).value();
  // Without an installed host the request names only the source and leaves the keeper program out.
  if (keeper_program && !link.no_installed_host) {
    request["keeper"] = {{"exe", utf8_lossy(*keeper_program)}};
  }
  return request;
}

Result<void> request_build_switch(const LinkState& link) {
  auto answer = keeper_request(
      link.sock_path, build_switch_request(link, current_executable_path()), kSwitchRequestSecs);
  if (!answer.ok()) return answer.error();
  return {};
}

}  // namespace nv
