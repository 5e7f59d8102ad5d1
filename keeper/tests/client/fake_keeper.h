// A stand-in keeper.sock server for the client tests: it serves one connection at a time on a
// real Unix socket, records each request line and lets the test decide what to answer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "keeper/wire.h"

namespace nv::testing {

class FakeKeeper {
 public:
  // Called with the accepted connection and the request line read from it (empty at once when
  // read_request is false).
  using Handler = std::function<void(int fd, const std::string& request)>;

  FakeKeeper(const std::string& path, Handler handler, bool read_request = true)
      : handler_(std::move(handler)), read_request_(read_request) {
    auto addr = unix_address(path);
    if (!addr.ok()) throw std::runtime_error(addr.message());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    auto stop = make_pipe();
    stop_read_ = std::move(stop->read);
    stop_write_ = std::move(stop->write);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeKeeper() {
    stop_write_.reset();
    thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard<std::mutex> l(mu_);
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request;
      if (read_request_) {
        ConnectionReader reader(std::move(conn.duplicate().value()));
        auto line = read_request_line(reader);
        if (line.ok() && line->has_value()) request = **line;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        ++connections_;
        requests_.push_back(request);
      }
      handler_(conn.get(), request);
    }
  }

  Handler handler_;
  bool read_request_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  int connections_ = 0;                // guarded by mu_
  std::thread thread_;
};

}  // namespace nv::testing
