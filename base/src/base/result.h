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

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const { return error().message(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }
  const std::string& message() const { return err_.message(); }

 private:
  Error err_{""};
  bool failed_ = false;
};

inline Result<void> ok_result() { return {}; }

}  // namespace nv

// Propagates an error out of the enclosing function, else yields the value (GNU statement
// expression, accepted by g++ and clang).
#define NV_TRY(expr)                                  \
  ({                                                  \
    auto nv_try_result_ = (expr);                     \
    if (!nv_try_result_.ok()) {                       \
      return std::move(nv_try_result_).error();       \
    }                                                 \
    std::move(nv_try_result_).value();                \
  })
