#include "monitors/canary_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>
#include <system_error>
#include <utility>

#include "common/json_writer.h"
#include "common/written_value.h"
#include "common/thread.h"
#include "common/time_text.h"
#include "common/unique_fd.h"
#include "monitors/ring_writer.h"

namespace quarnel::state {

// A row of the canary answer: written, never read.
const common::RecordSpec<CanaryStatusRow>& record_spec(common::Tag<CanaryStatusRow>) {
  using R = CanaryStatusRow;
  static const auto spec = common::RecordSpec<R>("CanaryStatusRow")
                               .field("port", &R::port)
                               .field("armed", &R::armed)
                               .field("error", &R::error)
                               .field("touches", &R::touches)
                               .field("last_peer", &R::last_peer)
                               .field("last_touch_ms", &R::last_touch_ms);
  return spec;
}

}  // namespace quarnel::state

namespace quarnel::monitors {

using namespace std::chrono_literals;

struct CanaryRegistry::Shared {
  std::mutex mu;
  std::vector<Entry> entries;
  std::shared_ptr<state::SharedShellState> shell;
  std::shared_ptr<const common::Clock> clock;
};

namespace {

// A bound, listening, non-blocking socket on 0.0.0.0:port, or the error number.
std::pair<common::UniqueFd, int> open_listener(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {common::UniqueFd(), errno};
  // A port disarmed a moment ago may still hold connections in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {common::UniqueFd(), errno};
  if (::listen(fd.get(), 128) != 0) return {common::UniqueFd(), errno};
  return {std::move(fd), 0};
}

std::uint16_t local_port_of(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return 0;
  return ntohs(at.sin_port);
}

std::optional<std::string> peer_text(const sockaddr_storage& peer, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::string(text);
  } else if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

state::FlowLogEntry canary_event(std::uint16_t port, const std::optional<std::string>& peer, std::uint64_t touch_ms) {
  state::FlowLogEntry e;
  e.timestamp = common::format_epoch_ms(touch_ms);
  e.verdict = "Drop";
  e.src_ip = peer ? *peer : "unknown";
  e.dst_ip = "canary";
  e.dst_port = port;
  e.protocol = "Tcp";
  e.direction = "Inbound";
  e.process_name = "canary tripwire :" + std::to_string(port);
  e.src_is_bogon = false;
  e.dst_is_bogon = false;
  return e;
}

const common::RecordSpec<CanaryStatus>& record_spec(common::Tag<CanaryStatus>) {
  static const auto spec = common::RecordSpec<CanaryStatus>("CanaryStatus")
                               .field("enabled", &CanaryStatus::enabled)
                               .field<common::Written<std::vector<state::CanaryStatusRow>>>("rows", &CanaryStatus::rows);
  return spec;
}

std::string respond_canary_status(const CanaryStatus& status) { return common::write_json(status); }

namespace {

// The body of "canary:<port>": waits on the socket and the token together.
void run_canary_listener(common::UniqueFd listener, common::CancellationToken stop,
                         std::shared_ptr<CanaryRegistry::Shared> shared, std::uint16_t port);

}  // namespace

CanaryRegistry::CanaryRegistry(std::shared_ptr<state::SharedShellState> shell, std::shared_ptr<const common::Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->shell = std::move(shell);
  shared_->clock = clock ? std::move(clock) : common::system_clock();
}

CanaryRegistry::~CanaryRegistry() { (void)disarm(); }

CanaryStatus CanaryRegistry::status_locked() {
  std::vector<state::CanaryListenerStatus> listeners;
  listeners.reserve(shared_->entries.size());
  CanaryStatus status;
  for (const auto& e : shared_->entries) {
    listeners.push_back(e.row);
    status.enabled = status.enabled || e.row.armed;
  }
  status.rows = state::canary_status_rows(listeners);
  return status;
}

common::Result<CanaryStatus> CanaryRegistry::arm(std::optional<std::vector<std::uint16_t>> ports) {
  std::vector<std::uint16_t> wanted =
      ports && !ports->empty() ? std::move(*ports) : std::vector<std::uint16_t>(kDefaultCanaryPorts.begin(), kDefaultCanaryPorts.end());
  std::lock_guard lock(shared_->mu);
  std::set<std::uint16_t> armed_after(wanted.begin(), wanted.end());
  for (const auto& e : shared_->entries)
    if (e.row.armed) armed_after.insert(e.row.port);
  if (armed_after.size() > kMaxCanaryPorts)
    return common::fail("too many canary ports: at most " + std::to_string(kMaxCanaryPorts) + " may be armed at once");

  auto& entries = shared_->entries;
  for (const std::uint16_t port : wanted) {
    const auto same = [port](const Entry& e) { return e.row.port == port; };
    if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return same(e) && e.row.armed; })) continue;
    std::erase_if(entries, same);

    Entry entry;
    entry.row.port = port;
    auto [fd, error] = open_listener(port);
    if (!fd.valid()) {
      entry.row.error = std::string("port in use \u2014 not armed (") + std::strerror(error) + ")";
      entries.push_back(std::move(entry));
      continue;
    }
    entry.bound_port = local_port_of(fd.get());
    // Port 0 asks the system for one: the entry, its thread and its events
    // carry the port that was bound, the one a scanner would touch.
    const std::uint16_t bound = port == 0 && entry.bound_port != 0 ? entry.bound_port : port;
    entry.row.port = bound;
    entry.stop = common::CancellationToken();
    try {
      entry.thread = std::make_shared<std::thread>(
          [fd = std::make_shared<common::UniqueFd>(std::move(fd)), stop = entry.stop, shared = shared_, bound]() mutable {
            common::set_thread_name("canary:" + std::to_string(bound));
            run_canary_listener(std::move(*fd), std::move(stop), std::move(shared), bound);
          });
      // Named from here as well, so the thread carries its name once arming answers.
      const std::string name = ("canary:" + std::to_string(bound)).substr(0, 15);
      ::pthread_setname_np(entry.thread->native_handle(), name.c_str());
      entry.row.armed = true;
    } catch (const std::system_error& e) {
      entry.row.error = std::string("listener thread could not start (") + e.what() + ")";
    }
    entries.push_back(std::move(entry));
  }
  return status_locked();
}

CanaryStatus CanaryRegistry::disarm() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(shared_->mu);
    taken.swap(shared_->entries);
  }
  for (auto& e : taken)
    if (e.thread) e.stop.cancel();
  for (auto& e : taken)
    if (e.thread && e.thread->joinable()) e.thread->join();
  return CanaryStatus{};
}

CanaryStatus CanaryRegistry::status() {
  std::lock_guard lock(shared_->mu);
  return status_locked();
}

std::optional<std::uint16_t> CanaryRegistry::bound_port(std::uint16_t port) {
  std::lock_guard lock(shared_->mu);
  for (const auto& e : shared_->entries)
    if (e.row.port == port && e.row.armed) return e.bound_port;
  return std::nullopt;
}

namespace {

std::uint64_t touch_time(const CanaryRegistry::Shared& shared) {
  const auto now = shared.clock->wall_ms();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// Counts the touch on its entry and says whether it gets an entry in the
// ring of its own (the folder counts the rest per peer).
bool record_touch(CanaryRegistry::Shared& shared, AlertFolder& folder, std::uint16_t port,
                  const std::optional<std::string>& peer, std::uint64_t touch_ms) {
  {
    std::lock_guard lock(shared.mu);
    for (auto& e : shared.entries) {
      if (e.row.port != port) continue;
      if (e.row.touches != UINT32_MAX) ++e.row.touches;
      e.row.last_peer = peer;
      e.row.last_touch_ms = touch_ms;
      break;
    }
  }
  if (!shared.shell) return false;
  return folder.admit(peer ? *peer : std::string_view(kCanaryUnknownPeer), touch_ms);
}

// One entry per peer whose touches were counted, carrying their number.
void write_folded(CanaryRegistry::Shared& shared, std::uint16_t port, std::vector<AlertFolder::Folded> folded,
                  std::uint64_t now_ms) {
  if (folded.empty() || !shared.shell) return;
  std::vector<state::FlowLogEntry> entries;
  entries.reserve(folded.size());
  for (auto& f : folded) {
    entries.push_back(canary_event(port, f.source ? std::move(f.source) : std::optional<std::string>(kCanaryOtherPeers),
                                   now_ms));
    entries.back().packets_total = f.count;
  }
  (void)append_ring_entries(*shared.shell, entries);
}

void run_canary_listener(common::UniqueFd listener, common::CancellationToken stop,
                         std::shared_ptr<CanaryRegistry::Shared> shared, std::uint16_t port) {
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return;  // cannot be woken: do not listen unstoppably
  // Declared after `wake`, so it is unregistered before the descriptor closes.
  const auto registration = stop.on_cancel([fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  AlertFolder folder(kCanaryFoldLimits);
  while (!stop.is_cancelled()) {
    // Counted touches are written when their window ends (looked at least
    // once a second, so a clock that jumps is followed too).
    int timeout = -1;
    if (const auto due = folder.due_ms()) {
      const std::uint64_t now = touch_time(*shared);
      timeout = static_cast<int>(std::min<std::uint64_t>(now < *due ? *due - now : 0, 1000));
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno != EINTR) (void)stop.wait_for(50ms);
      continue;
    }
    if (stop.is_cancelled()) break;
    if (const std::uint64_t now = touch_time(*shared); folder.due_ms())
      write_folded(*shared, port, folder.take_ended(now), now);
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int conn = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (stop.is_cancelled()) {
      if (conn >= 0) ::close(conn);
      break;
    }
    if (conn < 0) {
      // Gone before it was taken, or out of descriptors: keep listening,
      // without spinning on an error that persists.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
        (void)stop.wait_for(50ms);
      continue;
    }
    const auto text = peer_text(peer, len);
    ::close(conn);
    const std::uint64_t touch_ms = touch_time(*shared);
    if (record_touch(*shared, folder, port, text, touch_ms)) {
      state::FlowLogEntry event = canary_event(port, text, touch_ms);
      (void)append_ring_entries(*shared->shell, std::span<state::FlowLogEntry>(&event, 1));
    }
  }
  // Touches still counted are not lost with the listener.
  write_folded(*shared, port, folder.take_all(), touch_time(*shared));
}

}  // namespace

}  // namespace quarnel::monitors
