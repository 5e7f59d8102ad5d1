// Test harness for the children service: a private data folder, a service with shortened
// timings whose log lines are collected, and a blocking client of children.sock standing in for
// the agent host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "keeper/children/service.h"

namespace nv::children_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(20);
// For megabytes through a sanitizer build on a machine loaded many times over: only a stopped
// child or service reaches it.
inline constexpr auto kLongWait = std::chrono::minutes(3);

// The probe program (built beside the tests).
std::string probe();

class LogSink {
 public:
  void add(std::string_view line);
  // Waits until a line containing needle has been logged.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = kWait);
  size_t count(std::string_view needle);
  // When the first line containing needle was logged: the service logs on its own thread, so this
  // is the service's time, however late a test looks.
  std::optional<std::chrono::steady_clock::time_point> logged_at(std::string_view needle);
  std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;                            // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mutex_, one a line
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Timings shortened for tests (sweeps and shutdown steps in a few hundred milliseconds).
ChildrenTimings fast_timings();

struct ServiceRun {
  explicit ServiceRun(ChildrenTimings timings = fast_timings());
  ~ServiceRun();
  TempDir dir;
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<ChildrenService> service;
  std::string sock() const { return dir.path() + "/children.sock"; }
};

class Client {
 public:
  explicit Client(const std::string& path);
  // A socket not yet connected (connect() later needs no new descriptor).
  Client() { make_socket(); }
  // A socket connected by other means.
  explicit Client(UniqueFd connected) : fd_(std::move(connected)) {}
  void connect(const std::string& path);
  int fd() const { return fd_.get(); }

  void send(std::string_view bytes);
  void send_json(const Json& value);
  // The next line without its line feed; nothing at end of stream or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kWait);
  Json read_json(std::chrono::milliseconds timeout = kWait);
  // Sends a request line and returns the next reply line; events that arrive first are kept
  // for next_event.
  Json request(const Json& value, std::chrono::milliseconds timeout = kWait);
  // The next pushed event line.
  Json next_event(std::chrono::milliseconds timeout = kWait);
  // Reads raw bytes until pred holds for all bytes received so far; false on time-out or end.
  bool read_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = kWait);
  // Reads until the stream ends; false on time-out.
  bool wait_eof(std::chrono::milliseconds timeout = kWait);
  // Receives what arrives within the window without blocking past it.
  void drain_for(std::chrono::milliseconds window);
  bool eof() const { return eof_; }
  std::string& data() { return buf_; }
  void half_close();
  void close() { fd_.reset(); }

 private:
  void make_socket();
  // One receive of up to 64 KiB, waiting until deadline; false on time-out.
  bool receive(std::chrono::steady_clock::time_point deadline);
  UniqueFd fd_;
  std::string buf_;
  std::vector<Json> events_;
  bool eof_ = false;
};

// A control connection that has said hello.
std::unique_ptr<Client> control(const std::string& sock);
// An attach connection to the child's stream, its reply already read (reply holds it).
std::unique_ptr<Client> attach(const std::string& sock, const std::string& id,
                               const std::string& stream = "out", Json* reply = nullptr,
                               std::string_view extra = "");
// Attaches and reads the stream to its end.
std::string read_stream(const std::string& sock, const std::string& id,
                        const std::string& stream = "out");
// Whether the process is gone (no such process, or a zombie nobody reaps).
bool process_gone(int pid);
// Spawns with the given request members added to {"op":"spawn"}; returns the reply.
Json spawn(Client& c, Json request);
// Waits on a condition polled every 10 ms.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait);

// Sends Freeze and waits for its answer.
Result<FrozenChildren> freeze(const std::shared_ptr<ChildrenService>& service);

// Whether a process exists (not a zombie of ours counted as gone).
bool process_alive(int pid);
// Open descriptors of this process.
size_t open_fd_count();

}  // namespace nv::children_test
