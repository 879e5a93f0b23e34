#include "os/etw_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/file_read.h"
#include "common/poison_lock.h"
#include "common/unique_fd.h"
#include "common/utf16.h"
#include "os/etw_provider.h"
#include "os/proc_connector.h"
#include "os/process_tree.h"

namespace quarnel::os::etw {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kPropertiesHeader = sizeof(EventTraceProperties);
constexpr int kSessionCheckMs = 1'000;   // how often a waiting consumer re-reads its session record
constexpr std::size_t kMaxDrained = 65'536;

using Fd = common::UniqueFd;

std::u16string_view name_view(const char16_t* name) {
  if (name == nullptr) return {};
  std::size_t n = 0;
  // One unit past the longest accepted name is enough to refuse a longer one.
  while (n <= kMaxSessionNameUnits && name[n] != 0) ++n;
  return {name, n};
}

Status status_of_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE: return kErrorNoSystemResources;
    default: return kErrorInvalidParameter;
  }
}

// Sessions are trusted only in a directory that no other user can change:
// a real directory (not a link), owned by us or by root, writable by its
// owner alone. Anyone else could plant sessions or consumer sockets there.
Status check_dir_trusted() {
  struct stat st {};
  if (::lstat(etw_dir().c_str(), &st) != 0) return status_of_errno(errno);
  if (!S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return kErrorAccessDenied;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kErrorAccessDenied;
  return kErrorSuccess;
}

// The directory lock that serialises changes of session records.
class DirLock {
 public:
  DirLock() : fd_(::open((etw_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.get() >= 0) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool ok() const { return fd_.get() >= 0; }

 private:
  Fd fd_;
};

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the record beside its final name; returns the temporary path or errno.
int write_temp(const fs::path& tmp, const SessionRecord& record) {
  ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno;
  if (!write_all(fd.get(), encode_session_record(record))) {
    const int err = errno == 0 ? EIO : errno;
    ::unlink(tmp.c_str());
    return err;
  }
  return 0;
}

std::uint64_t new_instance() {
  std::uint64_t v = 0;
  while (v == 0) {
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
    }
    // Top bit clear: a session handle can never equal the invalid consumer handle.
    v &= 0x7FFF'FFFF'FFFF'FFFFull;
  }
  return v;
}

// Finds a running session by its handle (the record's instance).
std::optional<std::pair<std::string, SessionRecord>> find_by_instance(std::uint64_t instance) {
  std::optional<std::pair<std::string, SessionRecord>> found;
  for_each_session([&](const std::string& stem, const SessionRecord& rec) {
    if (rec.instance != instance) return true;
    found.emplace(stem, rec);
    return false;
  });
  return found;
}

bool socket_alive(const fs::path& path) {
  sockaddr_un addr;
  if (!make_socket_address(path, addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Writes the session's settings and name back into a caller's block.
void write_back(EventTraceProperties* props, const SessionRecord& rec, std::u16string_view name) {
  props->Wnode.HistoricalContext = rec.instance;
  props->Wnode.Guid = rec.session_guid;
  props->Wnode.ClientContext = rec.client_context;
  props->Wnode.Flags = rec.wnode_flags;
  props->LogFileMode = rec.log_file_mode;
  const std::size_t need = (name.size() + 1) * sizeof(char16_t);
  const std::uint32_t off = props->LoggerNameOffset;
  if (off >= kPropertiesHeader && off <= props->Wnode.BufferSize && props->Wnode.BufferSize - off >= need) {
    auto* dst = reinterpret_cast<std::uint8_t*>(props) + off;
    std::memcpy(dst, name.data(), name.size() * sizeof(char16_t));
    std::memset(dst + name.size() * sizeof(char16_t), 0, sizeof(char16_t));
  }
}

struct Consumer {
  int sock = -1;
  int wake = -1;
  fs::path socket_path;
  ino_t socket_inode = 0;
  std::string stem;
  std::uint64_t instance = 0;
  EventRecordCallback callback = nullptr;
  void* context = nullptr;
  std::atomic<bool> closed{false};
  std::atomic<bool> processing{false};
  // The machine's process events, when the session enables the kernel's
  // process provider and this program may listen (see the header).
  std::optional<ProcConnector> process_connector;
  EnabledProvider process_provider;

  ~Consumer() {
    // Remove the socket name only while it is still ours: a later consumer
    // of a new session may have bound the same name.
    struct stat st {};
    if (!socket_path.empty() && ::lstat(socket_path.c_str(), &st) == 0 && st.st_ino == socket_inode) {
      ::unlink(socket_path.c_str());
    }
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }
};

struct ConsumerTable {
  std::unordered_map<TraceHandle, std::shared_ptr<Consumer>> consumers;
  TraceHandle next = 1;
};

common::PoisonMutex<ConsumerTable>& consumer_table() {
  static common::PoisonMutex<ConsumerTable> table;
  return table;
}

std::shared_ptr<Consumer> lookup_consumer(TraceHandle h) {
  auto t = consumer_table().lock();
  auto it = t->consumers.find(h);
  return it == t->consumers.end() ? nullptr : it->second;
}

bool session_running(const Consumer& c) {
  auto rec = read_session_record(session_record_path(c.stem));
  return rec && rec->instance == c.instance;
}

void deliver(const Consumer& c, const DecodedDatagram& d) {
  EventRecord record{};
  record.EventHeader.Size = sizeof(EventHeader);
  record.EventHeader.ThreadId = d.header.thread_id;
  record.EventHeader.ProcessId = d.header.process_id;
  record.EventHeader.TimeStamp = d.header.timestamp;
  record.EventHeader.ProviderId = d.header.provider;
  record.EventHeader.EventDescriptor = d.header.descriptor;
  record.UserDataLength = static_cast<std::uint16_t>(d.user_data.size());
  record.UserData = d.user_data.data();
  record.UserContext = c.context;
  c.callback(&record);
}

// Reads one datagram without waiting; false when none is queued. Returns in
// `changed` whether it was a session-changed wake-up.
bool receive_one(const Consumer& c, std::vector<std::uint8_t>& buf, bool& changed) {
  changed = false;
  const ssize_t r = ::recv(c.sock, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (r < 0) return errno == EINTR;
  // MSG_TRUNC reports the real length: an oversized datagram is dropped unread.
  if (static_cast<std::size_t>(r) > kMaxDatagram) return true;
  auto d = decode_datagram(std::span(buf.data(), static_cast<std::size_t>(r)));
  if (!d) return true;
  if (d->kind == DatagramKind::SessionChanged) {
    changed = true;
  } else {
    deliver(c, *d);
  }
  return true;
}

// One-shot start failures that tests inject, by session file stem.
using InjectedFailures = common::PoisonMutex<std::unordered_map<std::string, Status>>;

InjectedFailures& injected_failures() {
  static InjectedFailures failures;
  return failures;
}

std::optional<Status> take_injected_failure(const std::string& stem) {
  auto by_stem = injected_failures().lock();
  auto it = by_stem->find(stem);
  if (it == by_stem->end()) return std::nullopt;
  const Status status = it->second;
  by_stem->erase(it);
  return status;
}

// Subscribes the consumer to the kernel's process events when its session
// enables the process provider and the program runs as root. Done when the
// consumer is opened, so that every process started after that is seen.
void attach_process_connector(Consumer& c, const SessionRecord& rec) {
  if (::geteuid() != 0) return;
  for (const EnabledProvider& p : rec.providers) {
    if (p.provider != kKernelProcessProvider) continue;
    // Without a connector (another network namespace, say) the session
    // simply carries published events only.
    auto connector = ProcConnector::open();
    if (!connector) return;
    c.process_connector.emplace(std::move(*connector));
    c.process_provider = p;
    return;
  }
}

std::uint32_t parent_of(std::uint32_t pid) {
  constexpr std::size_t kStatCap = 4'096;
  auto text = common::read_file_bytes<std::string>(fs::path("/proc") / std::to_string(pid) / "stat", kStatCap);
  if (!text) return 0;
  auto st = parse_proc_stat(*text);
  return st ? st->parent_pid : 0;
}

// One process start or exit as the kernel process provider's event.
void deliver_process_event(const Consumer& c, const ProcConnectorEvent& e) {
  EventMessage m;
  if (e.kind == ProcConnectorEvent::Kind::Start) {
    // A process gone before we could look has no image to report.
    auto image = read_proc_image_path("/proc", e.pid);
    if (!image) return;
    m = kernel_process_start_message(KernelProcessStart{e.pid, parent_of(e.pid), common::utf8_to_utf16(*image)});
  } else {
    m = kernel_process_stop_message(KernelProcessStop{e.pid, e.exit_code, std::nullopt});
  }
  if (!provider_accepts(c.process_provider, m.descriptor)) return;
  m.timestamp = event_timestamp_now();
  auto bytes = encode_event(m);
  if (!bytes) return;
  if (auto d = decode_datagram(*bytes)) deliver(c, *d);
}

// Delivers what is still queued when the session has ended.
void drain(const Consumer& c, std::vector<std::uint8_t>& buf) {
  bool changed;
  for (std::size_t i = 0; i < kMaxDrained && receive_one(c, buf, changed); ++i) {
  }
}

}  // namespace

Status start_trace(TraceHandle* session_handle, const char16_t* session_name, EventTraceProperties* props) {
  if (session_handle == nullptr || session_name == nullptr || props == nullptr) return kErrorInvalidParameter;
  const std::u16string_view name = name_view(session_name);
  if (props->Wnode.BufferSize < kPropertiesHeader) return kErrorBadLength;
  const std::size_t need = (name.size() + 1) * sizeof(char16_t);
  if (props->LoggerNameOffset < kPropertiesHeader || props->LoggerNameOffset > props->Wnode.BufferSize ||
      props->Wnode.BufferSize - props->LoggerNameOffset < need) {
    return kErrorBadLength;
  }
  if ((props->Wnode.Flags & kWnodeFlagTracedGuid) == 0) return kErrorInvalidParameter;
  if (props->LogFileNameOffset != 0 || (props->LogFileMode & kEventTraceRealTimeMode) == 0) return kErrorNotSupported;
  auto stem = session_file_stem(name);
  if (!stem) return kErrorInvalidParameter;
  if (auto injected = take_injected_failure(*stem)) return *injected;
  sockaddr_un probe;
  if (!make_socket_address(session_socket_path(*stem), probe)) return kErrorFilenameTooLong;

  const fs::path dir = etw_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      fs::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return status_of_errno(errno);
    }
  }
  if (Status trusted = check_dir_trusted(); trusted != kErrorSuccess) return trusted;
  DirLock lock;
  if (!lock.ok()) return status_of_errno(errno);

  SessionRecord rec;
  rec.instance = new_instance();
  rec.session_guid = props->Wnode.Guid;
  rec.client_context = props->Wnode.ClientContext;
  rec.wnode_flags = props->Wnode.Flags;
  rec.log_file_mode = props->LogFileMode;
  const fs::path final_path = session_record_path(*stem);
  const fs::path tmp = final_path.string() + ".new";
  if (int err = write_temp(tmp, rec); err != 0) return status_of_errno(err);
  // link() refuses an existing name: the atomic "one session of a name".
  const int linked = ::link(tmp.c_str(), final_path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) return link_err == EEXIST ? kErrorAlreadyExists : status_of_errno(link_err);

  *session_handle = rec.instance;
  write_back(props, rec, name);
  return kErrorSuccess;
}

Status control_trace(TraceHandle session_handle, const char16_t* session_name, EventTraceProperties* props,
                     std::uint32_t control_code) {
  if (props == nullptr) return kErrorInvalidParameter;
  if (props->Wnode.BufferSize < kPropertiesHeader) return kErrorBadLength;
  if (control_code != kEventTraceControlStop && control_code != kEventTraceControlFlush &&
      control_code != kEventTraceControlQuery) {
    return kErrorInvalidParameter;
  }
  std::string stem;
  std::optional<SessionRecord> rec;
  if (session_handle != 0) {
    auto found = find_by_instance(session_handle);
    if (!found) return kErrorWmiInstanceNotFound;
    stem = found->first;
    rec = found->second;
  } else {
    if (session_name == nullptr) return kErrorInvalidParameter;
    auto s = session_file_stem(name_view(session_name));
    if (!s) return kErrorWmiInstanceNotFound;
    stem = *s;
    rec = read_session_record(session_record_path(stem));
    if (!rec) return kErrorWmiInstanceNotFound;
  }
  const std::u16string name(stem.begin(), stem.end());

  if (control_code == kEventTraceControlStop) {
    {
      DirLock lock;
      if (!lock.ok()) return status_of_errno(errno);
      auto current = read_session_record(session_record_path(stem));
      if (!current || current->instance != rec->instance) return kErrorWmiInstanceNotFound;
      if (::unlink(session_record_path(stem).c_str()) != 0) return status_of_errno(errno);
    }
    send_datagram(session_socket_path(stem), encode_session_changed(rec->instance));
  }
  write_back(props, *rec, name);
  return kErrorSuccess;
}

Status enable_trace_ex2(TraceHandle session_handle, const Guid& provider, std::uint32_t control_code,
                        std::uint8_t level, std::uint64_t match_any_keyword, std::uint64_t match_all_keyword,
                        std::uint32_t /*timeout_ms*/, const void* /*enable_parameters*/) {
  if (session_handle == 0 || session_handle == kInvalidProcessTraceHandle) return kErrorInvalidParameter;
  if (control_code != kEventControlCodeEnableProvider && control_code != kEventControlCodeDisableProvider &&
      control_code != kEventControlCodeCaptureState) {
    return kErrorInvalidParameter;
  }
  auto found = find_by_instance(session_handle);
  if (!found) return kErrorWmiInstanceNotFound;
  if (control_code == kEventControlCodeCaptureState) return kErrorSuccess;

  DirLock lock;
  if (!lock.ok()) return status_of_errno(errno);
  const fs::path path = session_record_path(found->first);
  auto rec = read_session_record(path);
  if (!rec || rec->instance != session_handle) return kErrorWmiInstanceNotFound;
  std::erase_if(rec->providers, [&](const EnabledProvider& p) { return p.provider == provider; });
  if (control_code == kEventControlCodeEnableProvider) {
    if (rec->providers.size() >= kMaxProvidersPerSession) return kErrorNoSystemResources;
    rec->providers.push_back(EnabledProvider{provider, level, match_any_keyword, match_all_keyword});
  }
  const fs::path tmp = path.string() + ".new";
  if (int err = write_temp(tmp, *rec); err != 0) return status_of_errno(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return status_of_errno(err);
  }
  return kErrorSuccess;
}

TraceHandle open_trace(EventTraceLogfile* logfile) {
  if (logfile == nullptr || logfile->LoggerName == nullptr || logfile->LogFileName != nullptr ||
      logfile->EventRecordCallback == nullptr) {
    return kInvalidProcessTraceHandle;
  }
  const std::uint32_t wanted = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
  if ((logfile->ProcessTraceMode & wanted) != wanted) return kInvalidProcessTraceHandle;
  auto stem = session_file_stem(name_view(logfile->LoggerName));
  if (!stem || check_dir_trusted() != kErrorSuccess) return kInvalidProcessTraceHandle;
  auto rec = read_session_record(session_record_path(*stem));
  if (!rec) return kInvalidProcessTraceHandle;

  auto c = std::make_shared<Consumer>();
  c->stem = *stem;
  c->instance = rec->instance;
  c->callback = logfile->EventRecordCallback;
  c->context = logfile->Context;
  const fs::path path = session_socket_path(*stem);
  sockaddr_un addr;
  if (!make_socket_address(path, addr)) return kInvalidProcessTraceHandle;
  {
    DirLock lock;
    if (!lock.ok()) return kInvalidProcessTraceHandle;
    // A socket left by a consumer that died answers nobody and is replaced;
    // a live one means the session already has its consumer.
    if (socket_alive(path)) return kInvalidProcessTraceHandle;
    ::unlink(path.c_str());
    c->sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->sock < 0) return kInvalidProcessTraceHandle;
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(c->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0) return kInvalidProcessTraceHandle;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) c->socket_inode = st.st_ino;
    c->socket_path = path;
  }
  const int rcvbuf = 1 << 20;
  (void)::setsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return kInvalidProcessTraceHandle;
  attach_process_connector(*c, *rec);

  auto t = consumer_table().lock();
  const TraceHandle h = t->next++;
  t->consumers.emplace(h, std::move(c));
  return h;
}

Status process_trace(const TraceHandle* handles, std::uint32_t handle_count, const void* /*start_time*/,
                     const void* /*end_time*/) {
  if (handles == nullptr || handle_count != 1) return kErrorInvalidParameter;
  std::shared_ptr<Consumer> c = lookup_consumer(handles[0]);
  if (!c) return kErrorInvalidHandle;
  if (c->processing.exchange(true)) return kErrorInvalidParameter;

  // One receive buffer for the whole call, one byte larger than the cap so
  // that an oversized datagram shows as such.
  std::vector<std::uint8_t> buf(kMaxDatagram + 1);
  const auto process_event = [&c](const ProcConnectorEvent& e) { deliver_process_event(*c, e); };
  for (;;) {
    if (c->closed.load()) return kErrorSuccess;
    const int process_fd = c->process_connector ? c->process_connector->fd() : -1;
    pollfd fds[3] = {{c->sock, POLLIN, 0}, {c->wake, POLLIN, 0}, {process_fd, POLLIN, 0}};
    const int n = ::poll(fds, 3, kSessionCheckMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_of_errno(errno);
    }
    if (c->closed.load() || (fds[1].revents & POLLIN) != 0) return kErrorSuccess;
    if (process_fd >= 0 && (fds[2].revents & (POLLIN | POLLERR)) != 0) {
      c->process_connector->receive(process_event);
      if ((fds[0].revents & POLLIN) == 0) continue;
    }
    bool changed = false;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      receive_one(*c, buf, changed);
      if (!changed) continue;
    }
    // A wake-up or a quiet second: is the session still the one we opened?
    if (!session_running(*c)) {
      drain(*c, buf);
      return kErrorSuccess;
    }
  }
}

Status close_trace(TraceHandle consumer_handle) {
  std::shared_ptr<Consumer> c;
  {
    auto t = consumer_table().lock();
    auto it = t->consumers.find(consumer_handle);
    if (it == t->consumers.end()) return kErrorInvalidHandle;
    c = std::move(it->second);
    t->consumers.erase(it);
  }
  c->closed.store(true);
  const std::uint64_t one = 1;
  (void)!::write(c->wake, &one, sizeof one);
  return kErrorSuccess;
}

namespace {

Status find_in_record(const EventRecord* record, std::uint32_t context_count, std::uint32_t descriptor_count,
                      const PropertyDataDescriptor* descriptors, FoundProperty& out) {
  if (record == nullptr || descriptors == nullptr || descriptor_count != 1 || context_count != 0 ||
      descriptors[0].PropertyName == nullptr) {
    return kErrorInvalidParameter;
  }
  if (record->UserData == nullptr && record->UserDataLength != 0) return kErrorInvalidParameter;
  std::span<const std::uint8_t> user_data(static_cast<const std::uint8_t*>(record->UserData),
                                          record->UserDataLength);
  const char16_t* pname = descriptors[0].PropertyName;
  std::size_t n = 0;
  while (n <= kMaxPropertyNameUnits && pname[n] != 0) ++n;
  if (n == 0 || n > kMaxPropertyNameUnits) return kErrorNotFound;
  switch (find_property(user_data, std::u16string_view(pname, n), out)) {
    case PropertyLookup::Found: return kErrorSuccess;
    case PropertyLookup::Missing: return kErrorNotFound;
    case PropertyLookup::Malformed: return kErrorInvalidData;
  }
  return kErrorInvalidData;
}

}  // namespace

Status tdh_get_property_size(const EventRecord* record, std::uint32_t context_count, const void* /*context*/,
                             std::uint32_t descriptor_count, const PropertyDataDescriptor* descriptors,
                             std::uint32_t* property_size) {
  if (property_size == nullptr) return kErrorInvalidParameter;
  FoundProperty found{};
  if (Status s = find_in_record(record, context_count, descriptor_count, descriptors, found); s != kErrorSuccess) {
    return s;
  }
  *property_size = static_cast<std::uint32_t>(found.value.size());
  return kErrorSuccess;
}

Status tdh_get_property(const EventRecord* record, std::uint32_t context_count, const void* /*context*/,
                        std::uint32_t descriptor_count, const PropertyDataDescriptor* descriptors,
                        std::uint32_t buffer_size, std::uint8_t* buffer) {
  if (buffer == nullptr) return kErrorInvalidParameter;
  FoundProperty found{};
  if (Status s = find_in_record(record, context_count, descriptor_count, descriptors, found); s != kErrorSuccess) {
    return s;
  }
  if (buffer_size < found.value.size()) return kErrorInsufficientBuffer;
  if (!found.value.empty()) std::memcpy(buffer, found.value.data(), found.value.size());
  return kErrorSuccess;
}

void inject_start_trace_failure(std::u16string_view session_name, Status status) {
  auto stem = session_file_stem(session_name);
  if (!stem) return;
  (*injected_failures().lock())[*stem] = status;
}

std::optional<LocalEventRecord> LocalEventRecord::make(const EventMessage& event, void* user_context) {
  auto bytes = encode_event(event);
  if (!bytes) return std::nullopt;
  LocalEventRecord out;
  out.bytes_ = std::move(*bytes);
  auto d = decode_datagram(out.bytes_);
  if (!d || d->kind != DatagramKind::Event) return std::nullopt;
  out.record_.EventHeader.Size = sizeof(EventHeader);
  out.record_.EventHeader.ThreadId = d->header.thread_id;
  out.record_.EventHeader.ProcessId = d->header.process_id;
  out.record_.EventHeader.TimeStamp = d->header.timestamp;
  out.record_.EventHeader.ProviderId = d->header.provider;
  out.record_.EventHeader.EventDescriptor = d->header.descriptor;
  out.record_.UserDataLength = static_cast<std::uint16_t>(d->user_data.size());
  out.record_.UserData = d->user_data.data();
  out.record_.UserContext = user_context;
  return out;
}

// The vector's buffer moves with it, so the record's pointer stays valid.
LocalEventRecord::LocalEventRecord(LocalEventRecord&& other) noexcept
    : bytes_(std::move(other.bytes_)), record_(other.record_) {}

bool consumer_attached(const char16_t* session_name) {
  auto stem = session_file_stem(name_view(session_name));
  return stem && socket_alive(session_socket_path(*stem));
}

}  // namespace quarnel::os::etw
