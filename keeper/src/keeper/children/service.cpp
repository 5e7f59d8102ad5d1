/*
 * Starts the children service and passes commands to its thread. Starting binds the socket, makes
 * the wake pipe and splits the state: the handle keeps the write end, while the reactor gets the
 * listener and the read end and moves to the thread. From then on callers reach the thread by
 * appending to the locked queue and writing a wake byte. Answers come back over one-shot channels,
 * waited for with a deadline.
 */
#include "keeper/children/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/os_error.h"
#include "keeper/children/loop.h"
#include "keeper/children/reactor.h"
#include "keeper/wire.h"

namespace nv {

void ChildrenService::wake() const {
  const char one = 1;
  // A full pipe already holds a wake-up; nothing else can go wrong that matters here.
  ssize_t ignored = ::write(wake_write_.get(), &one, 1);
  (void)ignored;
}

clockid_t ChildrenService::thread_cpu_clock_for_test() const {
  // The acquire here pairs with the release store in set_thread_cpu_clock, so the relaxed load
  // below sees the clock stored before the flag.
  clock_known_.wait(false, std::memory_order_acquire);
  return clock_.load(std::memory_order_relaxed);
}

void ChildrenService::set_thread_cpu_clock(clockid_t clock) {
  clock_.store(clock, std::memory_order_relaxed);
  clock_known_.store(true, std::memory_order_release);
  clock_known_.notify_all();
}

void ChildrenService::stop_for_test() {
  quit_.store(true, std::memory_order_release);
  // The quit is seen first: the thread then ends its children before it returns.
  (void)thread_.stop_and_join(std::chrono::hours(24));
}

bool end_children_service(ChildrenService& service, std::chrono::milliseconds limit) {
  return service.thread().stop_and_join(limit);
}

namespace {

Result<UniqueFd> bind_listener(const std::string& path) {
  // A path too long for a socket address is refused, never cut short into another path.
  UnixAddress addr = NV_TRY(unix_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  // The socket file is created unreadable to others from the start; the mode is then made
  // exactly 0600.
  mode_t previous = ::umask(077);
  // bind creates the file with mode 0777 less the umask, here 0700, and the chmod below takes it
  // to 0600. The umask belongs to the whole process, so it is put back before the error return.
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
  // Saved at once, as later calls may overwrite errno.
  int err = errno;
  if (bound == 0) {
    bound = ::listen(fd.get(), SOMAXCONN);
    err = errno;
  }
  ::umask(previous);
  if (bound != 0) return os_error(err);
  (void)::chmod(path.c_str(), 0600);
  NV_TRY(set_nonblocking(fd.get(), true));
  return fd;
}

}  // namespace

Result<std::shared_ptr<ChildrenService>> start_children_service(const std::string& data_dir,
                                                                ChildrenOptions options) {
  // bind fails with EADDRINUSE when the path exists, so a leftover file is unlinked first; a
  // missing one is no error.
  std::string path = children_socket_path(data_dir);
  (void)::unlink(path.c_str());
  UniqueFd listener = NV_TRY(bind_listener(path));
  Pipe wake = NV_TRY(children::make_wake_pipe());

  auto service = std::make_shared<ChildrenService>(path, std::move(wake.write));
  auto reactor = std::make_unique<children::Reactor>();
  reactor->listener = std::move(listener);
  reactor->wake_read = std::move(wake.read);
  reactor->service = service;
  reactor->options = std::move(options);
  // Copied out because the reactor, options included, is given away on the next line.
  auto log = reactor->options.log;
  NV_TRY(children::spawn_children_thread(std::move(reactor)));
  std::string line = "listening on " + path;
  if (log) {
    log(line);
  } else {
    log_line(kTagChildren, line);
  }
  return service;
}

bool send_children_command(const std::shared_ptr<ChildrenService>& service,
                           ChildrenCommand command) {
  if (!service) return false;
  {
    // The lock is released before the wake, so the woken thread finds the command queued and does
    // not wait on this caller. On a false return the command is destroyed, which closes its reply
    // channel.
    auto lock = service->queue().lock();
    if (!lock) return false;
    (*lock)->push_back(std::move(command));
  }
  service->wake();
  return true;
}

std::vector<ReapedChild> collect_reaped_children(const std::shared_ptr<ChildrenService>& service,
                                                 std::chrono::milliseconds wait) {
  auto [tx, rx] = make_reply_channel<std::vector<ReapedChild>>();
  // Fixed before sending, so time spent waiting for the queue lock counts against the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (!send_children_command(service, ChildrenCommand::ReapNow{std::move(tx)})) return {};
  return rx.wait_until(deadline).value_or(std::vector<ReapedChild>{});
}

}  // namespace nv
