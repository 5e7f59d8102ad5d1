/*
 * Keeps the main thread's id in one atomic and compares callers with it; until mark_main_thread
 * has run, the default id matches no running thread, so every assertion aborts.
 */
#include "webview/main_thread.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"

namespace nv::webview {
namespace {

std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void assert_main_thread(const char* where) {
  if (!on_main_thread()) {
    log_line(kTagWindow, std::string(where) + " called off the main thread");
    std::abort();
  }
}

}  // namespace nv::webview
