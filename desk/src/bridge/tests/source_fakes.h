// Test doubles of the data sources: the shared state and components that
// record what ran (and on which thread); the event sink is recording_sink.h.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sources/source_context.h"
#include "bridge/tests/recording_sink.h"
#include "common/testing/eventually.h"
#include "common/thread.h"

namespace quarnel::bridge::testing {

class FakeShellState final : public SourceShellState {
 public:
  bool set_data_source(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (poisoned) return false;
    data_source = std::string(name);
    return true;
  }
  common::Result<state::EngineSettings> snapshot_engine_settings() override {
    std::lock_guard lock(mu_);
    if (poisoned) return common::fail("ShellState lock poisoned");
    return settings;
  }
  common::Result<std::vector<state::AppUserRule>> snapshot_user_rules() override {
    std::lock_guard lock(mu_);
    if (poisoned) return common::fail("ShellState lock poisoned");
    return rules;
  }
  std::string source() {
    std::lock_guard lock(mu_);
    return data_source;
  }

  bool poisoned = false;
  std::string data_source = "pipe";
  state::EngineSettings settings = state::default_engine_settings();
  std::vector<state::AppUserRule> rules;

 private:
  std::mutex mu_;
};

// Which components ran, each with the name of the thread it ran on.
class ComponentLog {
 public:
  void ran(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what) + "@" + common::current_thread_name());
    cv_.notify_all();
  }
  // Waits (bounded) until `n` entries are in, then returns them all.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, common::testing::kHangGuard, [&] { return entries_.size() >= n; });
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace quarnel::bridge::testing
