// A new keeper that misbehaves on purpose, for the old keeper's failure paths. Started by the old
// keeper like the real one (the channel on descriptor 3); FAKE_NEW_KEEPER picks the behaviour:
//   exit7       exits with 7 before saying hello
//   segv        says hello, takes the state and dies of SIGSEGV
//   protocol0   says hello with "protocol" 0
//   other-op    opens with {"op":"howdy"}
//   fail        says hello, takes the state and answers fail without a reason
//   silent      says nothing until it is killed
//   ready-gone  takes the state, answers ready with its receiving side shut, and exits
//   ready-exit  answers ready and exits at once
//   ready-kill  answers ready and is killed at once (SIGKILL)
//   commit-exit answers ready, reads the commit and exits before saying it took it
//   commit-kill answers ready, reads the commit and is killed before saying it took it
// Like the real keeper it says in its hello that it answers a commit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "keeper/handoff/channel.h"

int main() {
  using namespace nv;
  const char* env = std::getenv("FAKE_NEW_KEEPER");
  std::string mode = env ? env : "";
  const int channel = 3;
  nlohmann::json hello = {{"build", {{"commit", "fake"}}},
                          {"commit_ack", true},
                          {"op", "hello"},
                          {"pid", ::getpid()},
                          {"protocol", 1},
                          {"version", "0.0.0-fake"}};
  if (mode == "exit7") return 7;
  if (mode == "silent") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (mode == "other-op") hello = {{"op", "howdy"}};
  if (mode == "protocol0") hello["protocol"] = 0;
  if (!send_frame(channel, hello, {}, {})) return 7;
  auto state = recv_frame(channel, std::chrono::seconds(30));
  if (!state) return 7;
  if (mode == "segv") {
    struct rlimit none {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (mode == "fail") (void)send_frame(channel, {{"op", "fail"}}, {}, {});
  if (mode == "ready-gone") {
    // With the receiving side shut, the old keeper's commit fails for certain.
    ::shutdown(channel, SHUT_RD);
    (void)send_frame(channel, {{"op", "ready"}}, {}, {});
    return 0;
  }
  auto die = [&](bool killed) {
    if (killed) ::raise(SIGKILL);
    std::_Exit(0);
  };
  if (mode == "ready-exit" || mode == "ready-kill" || mode == "commit-exit" ||
      mode == "commit-kill") {
    (void)send_frame(channel, {{"op", "ready"}}, {}, {});
    bool killed = mode.ends_with("kill");
    if (mode.starts_with("ready")) die(killed);
    auto commit = recv_frame(channel, std::chrono::seconds(30));
    if (!commit || frame_op(*commit) != "commit") return 7;
    die(killed);
  }
  // Wait for the old keeper's abort, then go.
  (void)recv_frame(channel, std::chrono::seconds(30));
  return 7;
}
