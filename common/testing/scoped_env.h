// Test helper: sets or unsets environment variables for one test and puts
// the old values back when it goes, so tests can point the path variables
// (QUARNEL_PIPE_DIR, QUARNEL_ETW_DIR, ...) at temporary directories.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace quarnel::common::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quarnel::common::testing
