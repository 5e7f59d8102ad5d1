// Fuzzes the keeper's handling of one keeper.sock connection: arbitrary bytes as what a client
// sends, against a keeper state without a host, door or children service. Whatever comes in, the
// connection ends with at most one answer line (or an attached window that then goes away) and
// the keeper's bookkeeping stays balanced.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/unique_fd.h"
#include "host_proc/supervisor.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"

namespace {

std::string data_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/nvfzXXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = std::make_shared<nv::KeeperState>();
  state->data_dir = data_dir();
  state->sock_path = data_dir() + "/keeper.sock";
  state->info.pid = static_cast<uint32_t>(::getpid());
  state->info.protocol = 1;
  state->info.version = "0.1.0-beta.15";
  state->host = nv::new_host_handle();
  nv::stop_host(*state->host);  // a stopped handle: "restart" starts nothing
  state->timing.request_timeout_secs = 1;
  state->exit_process = [](int) {};
  state->started = std::chrono::steady_clock::now();

  auto pair = nv::make_socket_pair();
  if (!pair.ok()) return 0;
  nv::UniqueFd client = std::move(pair->second);
  auto server = std::make_shared<nv::UniqueFd>(std::move(pair->first));
  std::thread t([state, server] { nv::handle_keeper_connection(state, std::move(*server)); });
  (void)nv::write_all_fd(client.get(), std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(client.get(), SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > (1u << 20)) std::abort();
  }
  client.reset();
  t.join();
  if (state->in_flight.load() != 0) std::abort();
  return 0;
}
