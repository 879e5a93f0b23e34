// The headless UI host: where no display exists, the page is served to an
// ordinary browser instead of a web view, over HTTP/1.1 on the loopback
// interface.
//
// Its parts, by role, in ui_host/: the framing of requests and their limits
// (http_frame), the reads and writes with their deadlines (connection_io),
// the secret and its file (secret), where a request goes and what its head
// must show (routing), the page's files and the bridge script (assets), the
// event streams (events) and the page's calls (command_calls). This file
// holds the connections together: admission, the session loop, start and
// stop.
//
// Every /__ipc and /__events request must carry the per-run secret (32 random
// bytes, hex) in the "Quarnel-Secret" header. The host prints the address
// with the secret once on standard output and writes it to a 0600 file; it
// never logs it. The page takes the secret from the address's fragment
// ("#quarnel-secret=…"), which browsers never send to a server. Requests
// whose Host or Origin is not the host's own loopback origin are refused,
// so neither another site nor a rebound name reaches the commands.
//
// No client, however slow, idle or hostile, holds the others, the page's
// files or a shutdown: a connection whose request is not whole yet (head or
// body) gives way to a new one when the host is full; a request's head and
// then its body must each come within the head deadline; a call without the
// secret is refused on its head, before its body is read; an answer is cut
// only when its reader takes nothing for the send stall; the page's calls,
// and the decompression of its files (once each), run on workers of their
// own, never on the thread that serves, so a request costs that thread the
// same whatever the size of the file it asks for.
//
// Every page call, command or framework operation, passes the permission
// authority as coming from the main window at the caller's origin.
#pragma once

#include <chrono>
#include <cstddef>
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
#include "shell/app_context.h"
#include "shell/app_host.h"
#include "shell/ui_host/assets.h"
#include "shell/ui_host/events.h"
#include "shell/ui_host/http_frame.h"
#include "shell/ui_host/routing.h"

namespace quarnel::shell {

inline constexpr std::string_view kUiSecretFileName = "ui-host.url";

struct UiHostOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  // The largest body of a call that showed the secret.
  std::size_t max_body_bytes = kUiMaxBodyBytes;
  std::size_t max_event_streams = 4;
  std::size_t stream_queue = 1024;
  // Connections served at once, and from one peer address. When either is
  // reached, of the connections whose request is not whole yet (or that
  // wait for their next request) the one that has shown nothing for longest
  // gives way to the new one (common/connection_admission.h), so idle or
  // slow sockets cannot lock the page out; a connection whose request is
  // being served never does, nor one the host has not yet tried to read
  // (its head may be waiting in its socket).
  std::size_t max_connections = 64;
  std::size_t max_connections_per_peer = 48;
  // How long a new connection may take to send its first request's head,
  // and any request's head once its first byte came; its body then has as
  // long again.
  std::chrono::milliseconds head_deadline{5'000};
  // How long an answer's reader may take nothing before it is cut. A reader
  // that reads in bursts (a rate-limited download) leaves megabytes in the
  // socket's queue and the host's write waits tens of seconds for room; it
  // gets all of it. The rule of a full host is apart: a stalled writer gives
  // way to a new connection after a second whatever this says.
  std::chrono::milliseconds send_stall{60'000};
  // The same for an event stream's reader: a stream holds one of only a few
  // places, so one that takes nothing frees it sooner.
  std::chrono::milliseconds stream_stall{20'000};
  // The workers the page's calls run on.
  std::size_t call_workers = 4;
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
  // thread "ui-events" moves events from `hub` to the open streams, and the
  // page's calls run on the threads "ui-calls". An address file that cannot
  // be written (a linked folder) is logged; the host serves all the same.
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

}  // namespace quarnel::shell
