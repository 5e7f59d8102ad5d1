// Thread affinity of the GTK side: every GTK and WebKit call happens on the thread that created the
// application (the main thread). A call from another thread is a broken invariant and aborts.
#pragma once

namespace nv::webview {

// Records the calling thread as the main thread; the first application does this.
void mark_main_thread();

bool on_main_thread();

// Aborts with one line naming `where` when called off the main thread.
void assert_main_thread(const char* where);

}  // namespace nv::webview

#define NV_ASSERT_MAIN_THREAD() ::nv::webview::assert_main_thread(__func__)
