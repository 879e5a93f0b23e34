// The page's updater operations: "plugin:updater|check", "download",
// "install" and "download_and_install", answered through the same updater
// the update commands use (build_channel_updater).
//
// The operations work on one held update: check finds it (or answers null
// and forgets the one held), download fetches and verifies its package and
// keeps the bytes, install installs the bytes kept for it, and
// download_and_install does both. A payload may name the channel
// ({"channel": "beta"}); without one the configured channel is used. While
// the package arrives, "update-progress" events report it as they do for
// the install command. One operation runs at a time, on a thread of its own,
// never on the page host's thread; a second one meanwhile is refused.
#pragma once

#include <memory>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::shell {

class AppHandle;

class UpdaterPageCalls {
 public:
  explicit UpdaterPageCalls(std::shared_ptr<AppHandle> app);
  // Ends a running transfer.
  ~UpdaterPageCalls();
  UpdaterPageCalls(const UpdaterPageCalls&) = delete;
  UpdaterPageCalls& operator=(const UpdaterPageCalls&) = delete;

  static bool handles(std::string_view key);
  // Starts the operation and answers through `reply` (from another thread);
  // false, with `reply` never called, when `key` is not an updater operation.
  bool call(std::string_view key, std::string_view payload, commands::CommandReply reply);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::shell
