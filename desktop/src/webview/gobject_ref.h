// GRef<T>: owns one reference to a GObject (or anything with g_object_ref/unref semantics) and
// drops it on destruction; and taking a GLib error's text. Main thread unless the object's type
// says otherwise.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace nv::webview {

// The error's message (or "unknown error" for none); frees the error.
inline std::string take_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GRef adopt(T* object) { return GRef(object); }
  // Adds a reference of its own to a borrowed object.
  static GRef ref(T* object) {
    if (object) g_object_ref(object);
    return GRef(object);
  }

  GRef(const GRef& other) : GRef(ref(other.p_)) {}
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~GRef() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace nv::webview
