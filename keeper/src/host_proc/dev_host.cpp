#include "host_proc/dev_host.h"

#ifndef NV_REPO_ROOT
#define NV_REPO_ROOT "."
#endif

namespace nv {

LaunchSpec dev_host_command(const std::vector<std::string>& extra_args) {
  // The source tree this program was built from; fixed when it is built.
  const std::string root = NV_REPO_ROOT;
  LaunchSpec launch_spec;
  launch_spec.program = root + "/node_modules/.bin/tsx";
  launch_spec.args = {root + "/packages/agent-host/src/main.ts", "--port", "0", "--watch-parent"};
  launch_spec.args.insert(launch_spec.args.end(), extra_args.begin(), extra_args.end());
  launch_spec.env = {{"QV_DEV", "1"}};
  return launch_spec;
}

}  // namespace nv
