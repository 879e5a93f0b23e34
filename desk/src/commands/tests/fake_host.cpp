#include "commands/tests/fake_host.h"

namespace quarnel::commands::testing {

FakeHost::FakeHost(bool inline_tasks) : inline_tasks_(inline_tasks) {
  generated_rules.clock = responder_clock;
  (void)generated_rules.engine_handles.set(bridge::EngineRuleHandles{live_rules, nullptr, nullptr, nullptr});
}

FakeHost::~FakeHost() {
  for (auto& t : tasks_) t.join();
}

}  // namespace quarnel::commands::testing
