// The headless UI host: where no display exists, the page is served to an
// ordinary browser instead of a web view, over HTTP/1.1 on the loopback
// interface.
//
// Assets come from the embedded table through the same serving rules and
// policy header as in the window. HTML answers also load a bridge script
// (/__quarnel_shell.js, a same-origin script file the policy admits) that
// installs `window.__QUARNEL_SHELL__` before the page's own scripts: its
// `invoke` posts to /__ipc (the command name in the "Quarnel-Command" header,
// the payload object as the body; the answer's "Quarnel-Outcome" header says
// whether the body is the value or the error text) and its `listen` reads
// /__events, a stream
// of server-sent events fed from the event hub.
//
// Every /__ipc and /__events request must carry the per-run secret (32 random
// bytes, hex) in the "Quarnel-Secret" header. The host prints the address
// with the secret once on standard output and writes it to a 0600 file; it
// never logs it. The page takes the secret from the address's fragment
// ("#quarnel-secret=…"), which browsers never send to a server. Requests
// whose Host or Origin is not the host's own loopback origin are refused,
// so neither another site nor a rebound name reaches the commands. Bodies
// are capped at 8 MiB. At most a few event streams are open at once, each
// with a bounded queue that drops its oldest "packet-event" first when the
// reader falls behind, and keeps the order of what it sends. A stream is
// written only as fast as its reader takes it (the write is awaited), so a
// page that cannot keep up slows its stream instead of its own input, and
// the events it loses are counted to it (kUiStreamDroppedEvent).
//
// Every page call, command or framework operation, passes the permission
// authority as coming from the main window at the caller's origin.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "common/result.h"
#include "common/poison_lock.h"
#include "shell/app_context.h"
#include "shell/app_host.h"

namespace quarnel::shell {

inline constexpr std::string_view kUiSecretHeader = "Quarnel-Secret";
inline constexpr std::string_view kUiCommandHeader = "Quarnel-Command";
// "ok" (the body is the JSON value) or "error" (the body is the error text).
inline constexpr std::string_view kUiOutcomeHeader = "Quarnel-Outcome";
inline constexpr std::string_view kUiBridgePath = "/__quarnel_shell.js";
inline constexpr std::string_view kUiSecretFileName = "ui-host.url";
// Sent on an event stream after the events of a write whenever the count of
// events lost to it (dropped by its queue or by the hub while it was open)
// has grown: {"dropped": <total>}. The page shows the count.
inline constexpr std::string_view kUiStreamDroppedEvent = "quarnel-stream-dropped";
inline constexpr std::size_t kUiMaxBodyBytes = 8u << 20;

struct UiHostOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  std::size_t max_body_bytes = kUiMaxBodyBytes;
  std::size_t max_event_streams = 4;
  std::size_t stream_queue = 1024;
  // Connections served at once, and from one peer address. When either is
  // reached, the oldest connection that has not finished its request head
  // (or waits for its next request) gives way to the new one
  // (common/connection_admission.h), so idle or slow sockets cannot lock
  // the page out; a connection whose request is being served never does.
  std::size_t max_connections = 64;
  std::size_t max_connections_per_peer = 48;
  // How long a new connection may take to send its first request's head,
  // and any request's head once its first byte came.
  std::chrono::milliseconds head_deadline{5'000};
  // The deep links the program was started with, answered to
  // "plugin:deep-link|get_current".
  std::vector<std::string> start_links;
  // The application the plugin operations act on (autostart, notifications,
  // process, window); null: they are not available.
  AppHandle* app = nullptr;
  // Where the address with the secret is written (mode 0600); none: nowhere.
  std::optional<std::filesystem::path> secret_file;
  // The framework operations of the shell's own plugins (the updater's),
  // answered like a command; unset: they are not available.
  std::function<bool(std::string_view key, std::string_view payload, commands::CommandReply reply)> plugin_call;
};

// A call of one of the application's commands, answered through `reply`;
// false when the name is unknown.
using UiInvoke = std::function<bool(std::string_view command, std::string_view payload, commands::CommandReply reply)>;

class UiHost {
 public:
  struct Impl;
  // Listens on 127.0.0.1 and starts serving on the thread "ui-host"; the
  // thread "ui-events" moves events from `hub` to the open streams.
  static common::Result<std::unique_ptr<UiHost>> start(const AppContext& context, EventHub& hub, UiInvoke invoke,
                                                       UiHostOptions options);
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  // Stops listening, ends every connection and joins the threads.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  // The address an operator opens: origin + "/#quarnel-secret=<secret>".
  std::string address() const;
  const std::string& secret() const;
  // Events dropped from slow streams, over all streams.
  std::uint64_t dropped_events() const;
  std::size_t open_streams() const;

 private:
  explicit UiHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bridge script served at /__quarnel_shell.js.
std::string_view ui_bridge_script();

// The HTML with the bridge script's tag placed before its first script
// (right after "<head>", else at the start).
std::string with_bridge_tag(std::string_view html);

// A bounded queue of events for one stream: when full, the oldest
// "packet-event" goes first (the oldest event of any kind when none is
// queued); order is kept. Thread-safe.
class EventStreamQueue {
 public:
  explicit EventStreamQueue(std::size_t capacity) : capacity_(capacity) {}
  // Returns true when the queue was empty before (the reader may be asleep).
  bool push(UiEvent event);
  std::vector<UiEvent> take_all();
  // The oldest `max` events at most, in order.
  std::vector<UiEvent> take_front(std::size_t max);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable common::PoisonMutex<std::deque<UiEvent>> queue_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quarnel::shell
