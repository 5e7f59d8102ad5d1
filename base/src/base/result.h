// The result type every fallible function returns: a value or an error carrying the message text
// that reaches logs and replies word for word. Header-only; used on every thread.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace nv {

class Error {
 public:
  explicit Error(std::string message, int os_code = 0)
      : message_(std::move(message)), os_code_(os_code) {}

  const std::string& message() const { return message_; }
  // The errno behind a system error, 0 when the error did not come from the system.
  int os_code() const { return os_code_; }

  // "<context>: <message>", keeping the errno.
  Error context(std::string_view what) const {
    return Error(std::string(what) + ": " + message_, os_code_);
  }

 private:
  std::string message_;
  int os_code_;
};

// A value or an error. The error is an `Error` unless a module needs a richer error value that
// its callers inspect (it must then offer `message()`); the shape stays the same.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // A reference for `Error`; whatever E's message() gives otherwise.
  decltype(auto) message() const { return error().message(); }

 private:
  std::variant<T, E> v_;
};

namespace detail {
// What error() of a successful Result<void> holds: an empty message.
template <typename E>
E empty_error() {
  return E{};
}
template <>
inline Error empty_error<Error>() {
  return Error("");
}
}  // namespace detail

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }
  decltype(auto) message() const { return error().message(); }

 private:
  E err_ = detail::empty_error<E>();
  bool failed_ = false;
};

inline Result<void> ok_result() {
  return {};
}

}  // namespace nv

// Propagates an error out of the enclosing function, else yields the value (GNU statement
// expression, accepted by g++ and clang).
#define NV_TRY(expr)                            \
  ({                                            \
    auto nv_try_result_ = (expr);               \
    if (!nv_try_result_.ok()) {                 \
      return std::move(nv_try_result_).error(); \
    }                                           \
    std::move(nv_try_result_).value();          \
  })
