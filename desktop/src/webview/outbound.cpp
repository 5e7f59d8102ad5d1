/*
 * Collects messages from many threads under a mutex and hands them to the page as one JSON array
 * per turn of the main loop. The first post after a flush schedules an idle callback, and later
 * posts join the queue it will drain. Emitter turns an event into a message and posts it here.
 */
#include "webview/outbound.h"

#include <glib.h>

#include "webview/bridge_script.h"
#include "webview/main_thread.h"

namespace nv::webview {

std::shared_ptr<Outbound> Outbound::create(Deliver deliver) {
  return std::shared_ptr<Outbound>(new Outbound(std::move(deliver)));
}

bool Outbound::post(std::string message) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(message));
  if (!scheduled_) {
    scheduled_ = true;
    // The idle callback holds its own reference, released by the destroy notify.
    auto* self = new std::shared_ptr<Outbound>(shared_from_this());
    // Attached to the default main context, so the callback runs on the main loop whichever thread
    // posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Outbound::on_idle, self,
                    [](void* p) { delete static_cast<std::shared_ptr<Outbound>*>(p); });
  }
  return true;
}

int Outbound::on_idle(void* data) {
  (*static_cast<std::shared_ptr<Outbound>*>(data))->flush();
  return G_SOURCE_REMOVE;
}

void Outbound::flush() {
  NV_ASSERT_MAIN_THREAD();
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that takes the queue, so a message posted from here on schedules
    // a callback of its own and is not stranded.
    scheduled_ = false;
    if (closed_) return;
    batch.swap(queue_);
  }
  // An explicit flush may already have emptied the queue before the idle callback runs.
  if (batch.empty()) return;
  std::string text = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) text += ',';
    text += batch[i];
  }
  text += ']';
  // Called with the mutex released, because a post from within the delivery would otherwise
  // deadlock.
  deliver_(text);
}

void Outbound::close() {
  NV_ASSERT_MAIN_THREAD();
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

bool Emitter::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!out_) return false;
  return out_->post(event_message(event, payload));
}

bool Emitter::emit(std::string_view event, const JsonText& payload) const {
  if (!out_ || !is_json_text(payload.text)) return false;
  return out_->post(event_message(event, payload));
}

}  // namespace nv::webview
