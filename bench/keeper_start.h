// Starting a real keeper for a benchmark: the program with its data folder and host folder, its
// output appended to <root>/keeper.log, and the wait until its host is ready. Main thread.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "base/unique_fd.h"
#include "keeper/client.h"

namespace nv {

// The started keeper, or nothing after printing why it could not start or its host never became
// ready within 30 s.
inline std::optional<SpawnedProcess> start_bench_keeper(const std::string& keeper,
                                                        const std::string& root,
                                                        const std::string& data,
                                                        const std::string& host,
                                                        const std::vector<std::string>& env) {
  using namespace std::chrono;
  UniqueFd log(::open((root + "/keeper.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  SpawnOptions spawn;
  spawn.program = keeper;
  spawn.argv = {keeper, "--data-dir", data, "--host-source", host};
  spawn.env = env;
  spawn.fds = {{1, log.get()}, {2, log.get()}};
  auto child = spawn_process(spawn);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", keeper.c_str(), child.message().c_str());
    return std::nullopt;
  }
  std::string sock = data + "/keeper.sock";
  auto ready_by = steady_clock::now() + seconds(30);
  for (;;) {
    auto answer = keeper_request(sock, {{"op", "status"}}, 2);
    if (answer.ok() && (*answer)["view"]["status"]["state"] == "ready") break;
    if (steady_clock::now() > ready_by) {
      std::fprintf(stderr, "the keeper's host did not become ready; see %s/keeper.log\n",
                   root.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::move(*child);
}

}  // namespace nv
