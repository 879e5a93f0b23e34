// Test helper: a user-interface sink that records every event it is given.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/ui_events.h"

namespace quarnel::bridge::testing {

class RecordingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::string(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of the events named `event`, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace quarnel::bridge::testing
