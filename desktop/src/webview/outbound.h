// Delivery of replies and events to the page. Any thread may post a message; the messages reach
// the page on the main thread in the order they were posted (so in order per thread), in batches,
// through one idle callback on the main loop. Once closed, everything is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "webview/json_text.h"

namespace nv::webview {

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  // Called on the main thread with a JSON array text of messages.
  using Deliver = std::function<void(const std::string& batch)>;

  static std::shared_ptr<Outbound> create(Deliver deliver);

  // Any thread. False once closed.
  bool post(std::string message);
  // Main thread: delivers what is queued now.
  void flush();
  // Main thread: drops what is queued and everything posted later.
  void close();

 private:
  explicit Outbound(Deliver deliver) : deliver_(std::move(deliver)) {}
  static int on_idle(void* data);

  std::mutex mu_;
  std::vector<std::string> queue_;  // guarded by mu_
  bool scheduled_ = false;          // guarded by mu_: an idle callback is pending
  bool closed_ = false;             // guarded by mu_
  const Deliver deliver_;           // main thread only
};

// The copyable handle through which any thread sends events to the page of the window.
class Emitter {
 public:
  Emitter() = default;
  explicit Emitter(std::shared_ptr<Outbound> out) : out_(std::move(out)) {}

  // Queues the event for every listener of that name in the page. False when the application is
  // gone; a page that is not listening, not loaded or not the application's own drops it.
  bool emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload the program has written (the page sees its keys in that order). False,
  // and nothing is sent, when the text is not one valid JSON value.
  bool emit(std::string_view event, const JsonText& payload) const;

 private:
  std::shared_ptr<Outbound> out_;
};

}  // namespace nv::webview
