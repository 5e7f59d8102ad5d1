// Sets or clears one environment variable for the life of a test scope and puts back what was
// there, so a test never leaves its environment to the tests after it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace nv::test {

class ScopedEnv {
 public:
  // value empty: the variable is cleared.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nv::test
