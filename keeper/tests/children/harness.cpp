/*
 * Runs a children service inside the test process and talks to it as a client over its socket.
 * ServiceRun ties together a temporary folder, a log sink and the service, while Client collects
 * received bytes in one buffer from which lines, events and raw stream data are taken. The free
 * functions build on Client: control and attach perform the opening exchange and throw when it is
 * refused, and read_stream follows an attached stream to its end. Time limits turn a stuck service
 * into a failed test instead of a hang.
 */
#include "harness.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace nv::children_test {

namespace {
// Like both programs, the tests ignore SIGPIPE for the whole process.
const bool kSigpipeIgnored = [] {
  ignore_sigpipe();
  return true;
}();
}  // namespace

std::string probe() {
  return NV_CHILD_PROBE;
}

void LogSink::add(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Line and time are appended under one lock, so index i names the same entry in both vectors, as
  // logged_at expects.
  lines_.emplace_back(line);
  times_.push_back(std::chrono::steady_clock::now());
  changed_.notify_all();
}

bool LogSink::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate searches from the first line, so a line logged before this call counts as well.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

size_t LogSink::count(std::string_view needle) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Adds one for each matching line, even if needle occurs in it several times.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::optional<std::chrono::steady_clock::time_point> LogSink::logged_at(std::string_view needle) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(needle) != std::string::npos) return times_[i];
  }
  return std::nullopt;
}

std::vector<std::string> LogSink::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/nvc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

ChildrenTimings fast_timings() {
  ChildrenTimings t;
  t.sweep_delay = 300ms;
  t.shutdown_step = 200ms;
  return t;
}

ServiceRun::ServiceRun(ChildrenTimings timings) {
  ChildrenOptions options;
  options.timings = timings;
  auto sink = log;
  // The callback holds its own shared_ptr, so the sink lives as long as the callback does, even
  // past this ServiceRun.
  options.log = [sink](std::string_view line) { sink->add(line); };
  auto started = start_children_service(dir.path(), options);
  if (!started.ok()) throw std::runtime_error("start failed: " + started.message());
  service = *started;
}

ServiceRun::~ServiceRun() {
  // Stops the service before the members are destroyed, so the folder is removed only afterwards.
  if (service) service->stop_for_test();
}

Client::Client(const std::string& path) {
  make_socket();
  connect(path);
}

void Client::make_socket() {
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void Client::connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed addr supplies the terminating
  // null.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::send_json(const Json& value) {
  send(value.dump() + "\n");
}

bool Client::receive(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    // Worked out again on each pass, so an interrupted poll does not extend the deadline. With 0
    // ms left it still polls once without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error counts as the end of the stream, just like an orderly close. A time-out
    // leaves eof_ false, and wait_eof relies on that difference.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before receiving, so lines that came in one chunk are still returned
    // after the end of the stream. From "a\nb" the call returns "a" and keeps "b", which is never
    // returned as a line unless its line feed arrives.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!receive(deadline)) return std::nullopt;
  }
}

Json Client::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  // A null value stands for time-out or end of stream; request passes it on, since it is not an
  // object.
  if (!line) return Json();
  return Json::parse(*line);
}

Json Client::request(const Json& value, std::chrono::milliseconds timeout) {
  send_json(value);
  for (;;) {
    // The timeout starts afresh for each line, so a run of events can make the whole call last
    // longer.
    Json line = read_json(timeout);
    if (!line.is_object() || !line.contains("event")) return line;
    events_.push_back(std::move(line));
  }
}

Json Client::next_event(std::chrono::milliseconds timeout) {
  // Events set aside by request come first, in order of arrival. Otherwise the next line is
  // returned whatever it holds, without a check that it is an event.
  if (!events_.empty()) {
    Json e = std::move(events_.front());
    events_.erase(events_.begin());
    return e;
  }
  return read_json(timeout);
}

bool Client::read_until(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(buf_)) {
    if (!receive(deadline)) return pred(buf_);
  }
  return true;
}

bool Client::wait_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // receive also returns false when it meets the end, so eof_ decides whether this was a
    // time-out.
    if (!receive(deadline) && !eof_) return false;
  }
  return true;
}

void Client::drain_for(std::chrono::milliseconds window) {
  auto deadline = std::chrono::steady_clock::now() + window;
  while (receive(deadline)) {
  }
}

void Client::half_close() {
  ::shutdown(fd_.get(), SHUT_WR);
}

std::unique_ptr<Client> control(const std::string& sock) {
  auto c = std::make_unique<Client>(sock);
  Json reply = c->request(Json{{"op", "hello"}, {"protocol", 1}});
  if (reply.value("ok", false) != true) throw std::runtime_error("hello refused: " + reply.dump());
  return c;
}

std::unique_ptr<Client> attach(const std::string& sock, const std::string& id,
                               const std::string& stream, Json* reply, std::string_view extra) {
  auto c = std::make_unique<Client>(sock);
  // extra leaves in the same send call as the request line, directly behind its line feed.
  c->send(Json{{"op", "attach"}, {"protocol", 1}, {"id", id}, {"stream", stream}}.dump() + "\n" +
          std::string(extra));
  auto line = c->read_line();
  if (!line) throw std::runtime_error("no attach reply");
  Json j = Json::parse(*line);
  if (j.value("ok", false) != true) throw std::runtime_error("attach refused: " + *line);
  if (reply != nullptr) *reply = j;
  return c;
}

std::string read_stream(const std::string& sock, const std::string& id, const std::string& stream) {
  auto c = attach(sock, id, stream);
  // Tens of megabytes through a sanitizer build on a loaded machine take far longer than a line:
  // only a stream that never ends reaches this limit.
  if (!c->wait_eof(std::chrono::minutes(3))) throw std::runtime_error("the stream did not end");
  // read_line has already removed the attach reply, so the buffer holds only stream bytes.
  return c->data();
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = "";
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The program name stands in parentheses and may itself contain one, so the last is sought. In
  // "12 (sh) Z 1" it is at index 6 and the state letter at 8.
  size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

Json spawn(Client& c, Json request) {
  request["op"] = "spawn";
  return c.request(request);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a timeout of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Result<FrozenChildren> freeze(const std::shared_ptr<ChildrenService>& service) {
  auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
  if (!send_children_command(service, ChildrenCommand::Freeze{std::move(tx)}))
    return Error("not sent");
  auto answer = rx.wait_for(kWait);
  if (!answer) return Error("no answer");
  return std::move(*answer);
}

bool process_alive(int pid) {
  // Signal 0 only checks for the process; EPERM means that it exists but may not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

size_t open_fd_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  // Leaves out the descriptor that opendir itself holds while the folder is read.
  return n - 1;
}

}  // namespace nv::children_test
