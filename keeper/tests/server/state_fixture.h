// An in-process keeper state for the keeper service's tests: a private data folder, no door, no
// children service, a host handle with nothing running, and a stop that is counted instead of
// ending the test; connections are served over socket pairs on threads of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/io.h"
#include "host_proc/supervisor.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"
#include "keeper/service/switch_requests.h"
#include "keeper_harness.h"

namespace nv::test {

struct Fixture {
  test::TempFolder tmp;
  std::shared_ptr<KeeperState> state = std::make_shared<KeeperState>();
  std::atomic<int> exits{0};

  Fixture() {
    state->data_dir = tmp.path();
    state->sock_path = tmp.path() + "/keeper.sock";
    state->info.pid = static_cast<uint32_t>(::getpid());
    state->info.protocol = 1;
    state->info.version = "0.1.0-beta.15";
    state->info.data_dir = tmp.path();
    state->host = new_host_handle();
    state->started = std::chrono::steady_clock::now();
    state->timing.request_timeout_secs = 2;
    state->exit_process = [this](int) { exits.fetch_add(1); };
    // The requests' own reading and slot, on routes that lead to no hand-over or adoption.
    state->build_requests = switch_request_handlers(unavailable_switch_routes());
    auto shared = state->shared.lock();
    (*shared)->desired = default_build_source();
    (*shared)->since_detach = (*shared)->since_busy = state->started;
  }

  // Serves one connection on a thread; gives the server thread and the client end.
  std::pair<std::thread, UniqueFd> connect() {
    auto pair = make_socket_pair();
    EXPECT_TRUE(pair.ok());
    auto server = std::make_shared<UniqueFd>(std::move(pair->first));
    std::thread t([s = state, server] { handle_keeper_connection(s, std::move(*server)); });
    return {std::move(t), std::move(pair->second)};
  }

  // One whole exchange: the request bytes, then everything until the keeper closes.
  // With a wait, an answer that has not come by then is cut short there.
  std::string exchange(const std::string& bytes, bool shut = true,
                       std::optional<std::chrono::seconds> wait = std::nullopt) {
    auto [t, fd] = connect();
    if (wait) {
      timeval tv{static_cast<time_t>(wait->count()), 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    (void)write_all_fd(fd.get(), bytes);
    if (shut) ::shutdown(fd.get(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    t.join();
    return out;
  }
};

}  // namespace nv::test
