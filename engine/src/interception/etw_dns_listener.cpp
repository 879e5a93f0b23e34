#include "interception/etw_dns_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <exception>
#include <string>

#include "common/log.h"
#include "common/thread.h"
#include "common/utf16.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "os/paths.h"
#include "zephran-core/zephran_core.h"

namespace quarnel::interception {
namespace {

constexpr std::uint32_t kStatusInstanceNotFound = 4201;

// The maps of the trace loop running on this thread, if any.
thread_local core::DomainMaps* t_event_target = nullptr;

std::string read_text(const char16_t* text) {
  return common::utf16_to_utf8_lossy(
      std::u16string_view(text, common::utf16_bounded_length(text, kMaxEtwTextUnits)));
}

template <typename Fn>
Fn* export_of(const os::SharedLibrary& library, const char* name) {
  auto sym = library.symbol(name);
  return sym ? reinterpret_cast<Fn*>(*sym) : nullptr;
}

}  // namespace

std::filesystem::path locate_etw_helper_dll() { return os::program_dir() / kEtwHelperFileName; }

EtwHelper& EtwHelper::operator=(EtwHelper&& other) noexcept {
  if (this != &other) {
    release();
    library_ = std::move(other.library_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void EtwHelper::release() {
  if (library_ != nullptr && state_ != nullptr) etw_destroy_session(*library_, state_);
  state_ = nullptr;
  library_.reset();
}

common::Result<EtwHelper> etw_load_helper(const std::filesystem::path& path) {
  const std::string context = fmt::format("Failed to load ETW DLL: {}", path.string());
  // A bare or relative name would be looked up on the loader's search path
  // or in the working directory: only an absolute path is ever loaded.
  if (!path.is_absolute()) return common::fail_with(context, common::Error("not an absolute path"));
  auto library = os::SharedLibrary::open(path);
  if (!library) return common::fail_with(context, library.error());
  auto* create = export_of<std::remove_pointer_t<ZP_ETWCreateState_fn>>(**library, "ZP_ETWCreateState");
  if (create == nullptr) return common::fail("ZP_ETWCreateState not found in DLL");
  void* state = create(on_etw_dns_event);
  if (state == nullptr) return common::fail("ZP_ETWCreateState returned NULL (OOM or null callback)");
  return EtwHelper(std::move(*library), state);
}

common::Result<void> etw_stop_old_session(const os::SharedLibrary& library) {
  auto* stop_old = export_of<std::remove_pointer_t<ZP_ETWStopOldSession_fn>>(library, "ZP_ETWStopOldSession");
  if (stop_old == nullptr) return common::fail("ZP_ETWStopOldSession not found in DLL");
  const std::uint32_t status = stop_old();
  if (status != 0 && status != kStatusInstanceNotFound) {
    LOG_WARN(kEtwLogTarget, "ZP_ETWStopOldSession returned 0x{:08X}", status);
  }
  return {};
}

common::Result<void> etw_start_trace(const os::SharedLibrary& library, void* state, std::stop_token stop) {
  using StateCall = std::remove_pointer_t<ZP_ETWStateCall_fn>;
  auto* initialize = export_of<StateCall>(library, "ZP_ETWInitializeSession");
  if (initialize == nullptr) return common::fail("ZP_ETWInitializeSession not found in DLL");
  auto* start = export_of<StateCall>(library, "ZP_ETWStartTrace");
  if (start == nullptr) return common::fail("ZP_ETWStartTrace not found in DLL");
  auto* stop_trace = export_of<StateCall>(library, "ZP_ETWStopTrace");
  if (stop.stop_requested()) return {};
  if (const std::uint32_t status = initialize(state); status != 0) {
    return common::fail(fmt::format("ZP_ETWInitializeSession failed: 0x{:08X}", status));
  }
  std::uint32_t status = 0;
  {
    // From here the state names this session: a stop request ends it by
    // its handle, on the requesting thread (at once when it came already).
    // Leaving the scope waits for a stop that is running.
    const std::stop_callback on_stop(stop, [stop_trace, state] {
      if (stop_trace != nullptr) (void)stop_trace(state);
    });
    status = start(state);
  }
  // A session this listener stopped may fail on its way up; that is the stop.
  if (status != 0 && !stop.stop_requested()) {
    return common::fail(fmt::format("ZP_ETWStartTrace failed: 0x{:08X}", status));
  }
  return {};
}

void etw_destroy_session(const os::SharedLibrary& library, void* state) {
  auto* destroy = export_of<std::remove_pointer_t<ZP_ETWStateCall_fn>>(library, "ZP_ETWDestroySession");
  if (destroy != nullptr) destroy(state);
}

void record_etw_dns_event(core::IpDomainMap& ip_map, core::PidDomainMap& pid_map, const char16_t* query_name,
                          std::uint32_t process_id, const char16_t* query_results) {
  if (query_name == nullptr || query_results == nullptr) return;
  auto domain = std::make_shared<const std::string>(read_text(query_name));
  auto results = std::make_shared<const std::string>(read_text(query_results));
  LOG_DEBUG(kEtwLogTarget, "ETW DNS event pid={} domain={} results={}", process_id, *domain, *results);

  std::string words = *results;
  std::replace_if(words.begin(), words.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
  for (std::string_view word : common::split_unicode_space(words)) {
    if (auto address = config::parse_ip_address(word)) ip_map.insert(*address, domain, process_id);
  }
  pid_map.insert(process_id, std::move(domain), std::move(results));
}

EtwEventTarget::EtwEventTarget(core::DomainMaps& maps) noexcept : previous_(t_event_target) {
  t_event_target = &maps;
}

EtwEventTarget::~EtwEventTarget() { t_event_target = previous_; }

extern "C" void on_etw_dns_event(const char16_t* query_name, std::uint32_t process_id,
                                 const char16_t* query_results) {
  core::DomainMaps* maps = t_event_target;
  if (maps == nullptr) return;
  // Called from the library's C code: nothing may escape, and a failure
  // (out of memory) only loses this one event.
  try {
    record_etw_dns_event(maps->ip, maps->pid, query_name, process_id, query_results);
  } catch (const std::exception&) {
  }
}

void run_etw_dns_listener(EtwHelper helper, std::shared_ptr<core::DomainMaps> maps, std::stop_token stop) {
  if (!helper.loaded() || !maps) return;
  const EtwEventTarget target(*maps);
  if (auto started = etw_start_trace(helper.library(), helper.state(), stop); !started) {
    LOG_ERROR(kBootstrapLogTarget, "ETW DNS listener failed: {}", started.error().full_text());
  }
  helper.release();
}

common::Result<std::jthread> start_etw_dns_listener(EtwHelper helper, std::shared_ptr<core::DomainMaps> maps) {
  try {
    auto owned = std::make_shared<EtwHelper>(std::move(helper));
    return std::jthread([owned, maps = std::move(maps)](std::stop_token stop) mutable {
      common::set_thread_name(kEtwListenerThreadName);
      run_etw_dns_listener(std::move(*owned), std::move(maps), std::move(stop));
      owned.reset();
    });
  } catch (const std::system_error& e) {
    // The helper, still owned by the lambda that never ran, was released
    // when the lambda went.
    return common::fail(fmt::format("cannot start the ETW DNS listener thread: {}", e.what()));
  }
}

}  // namespace quarnel::interception
