// The ETW DNS listener: the engine's side of zephran-core.
//
// Packets carry addresses, not names. The operating system's DNS client
// reports every resolution (name, asking process, answers) as an ETW event;
// the helper library zephran-core runs the ETW session and calls back per
// event, and the callback here fills the address-to-domain and
// process-to-domain maps of core/domain_maps.h, which the packet path reads.
//
// The library's callback carries no context of its own, but the library
// calls it only on the thread that runs its trace loop. So the maps travel
// with that thread: whoever runs a trace names its maps for the time of the
// loop (`EtwEventTarget`), and two listeners in one process fill two sets of
// maps. An event on a thread that named none is dropped.
//
// The library is bound at run time by file path and its exports resolved by
// name, so the engine starts without it and only loses domain names. It is
// taken only from the program's own directory (or from an absolute path a
// caller chose), never by bare name through the loader's search path, where
// whatever library sat first on that path would run inside the firewall.
//
// Order of use: locate_etw_helper_dll, etw_load_helper, etw_stop_old_session
// (a session left by an earlier run would make the new one fail), then
// start_etw_dns_listener, whose thread owns the helper, blocks in the
// library's trace loop for as long as the session runs, and releases the
// state and the library when the loop ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "interception/log_targets.h"
#include "common/result.h"
#include "core/domain_maps.h"
#include "os/shared_library.h"

namespace quarnel::interception {

inline constexpr std::string_view kEtwLogTarget = "quarnel_engine::interception::etw";

// The library's file name on this system ("zephran-core.dll" on Windows).
inline constexpr std::string_view kEtwHelperFileName = "libzephran-core.so";
// The thread's name (the listener's thread is the only one of its kind).
inline constexpr std::string_view kEtwListenerThreadName = "etw-dns";
// Longest text read from the library, in UTF-16 units.
inline constexpr std::size_t kMaxEtwTextUnits = 16'384;

// The helper library in the directory of the running program. The path is
// returned whether or not the file exists: loading reports a missing file.
std::filesystem::path locate_etw_helper_dll();

// The loaded library and the session state that ZP_ETWCreateState returned.
// Move-only; whoever holds it last releases both (ZP_ETWDestroySession,
// then unloading), so a helper handed to a thread that never ran is
// released all the same.
class EtwHelper {
 public:
  EtwHelper(std::shared_ptr<os::SharedLibrary> library, void* state) : library_(std::move(library)), state_(state) {}
  EtwHelper(EtwHelper&& other) noexcept
      : library_(std::move(other.library_)), state_(std::exchange(other.state_, nullptr)) {}
  EtwHelper& operator=(EtwHelper&& other) noexcept;
  EtwHelper(const EtwHelper&) = delete;
  EtwHelper& operator=(const EtwHelper&) = delete;
  ~EtwHelper() { release(); }

  const os::SharedLibrary& library() const { return *library_; }
  void* state() const { return state_; }
  bool loaded() const { return library_ != nullptr; }
  // Destroys the session state and drops the library.
  void release();

 private:
  std::shared_ptr<os::SharedLibrary> library_;
  void* state_;
};

// Loads the library from an absolute path and creates its state with
// on_etw_dns_event as the callback. Errors: "Failed to load ETW DLL: <path>"
// (wrapping the loader's reason), "ZP_ETWCreateState not found in DLL",
// "ZP_ETWCreateState returned NULL (OOM or null callback)".
common::Result<EtwHelper> etw_load_helper(const std::filesystem::path& path);

// Stops a session of the library's name that an earlier run left behind.
// 0 (stopped) and 4201 (none) are silent; any other status is logged at
// WARN and is not an error. Error only when the export is missing.
common::Result<void> etw_stop_old_session(const os::SharedLibrary& library);

// Creates the session and runs the library's trace loop on this thread:
// returns when the session has ended or failed. Errors name the export and
// its status as "0x" and eight upper-case hexadecimal digits. A stop
// request on `stop` ends this session (ZP_ETWStopTrace on its own state,
// never by name: a newer run's session of the same name stays), or keeps
// it from starting; the loop then returns without an error.
common::Result<void> etw_start_trace(const os::SharedLibrary& library, void* state, std::stop_token stop = {});

// ZP_ETWDestroySession on the state; nothing when the export is missing.
void etw_destroy_session(const os::SharedLibrary& library, void* state);

// Names the maps on_etw_dns_event fills on this thread until it goes (the
// maps must outlive it); the previous target comes back afterwards.
class EtwEventTarget {
 public:
  explicit EtwEventTarget(core::DomainMaps& maps) noexcept;
  ~EtwEventTarget();
  EtwEventTarget(const EtwEventTarget&) = delete;
  EtwEventTarget& operator=(const EtwEventTarget&) = delete;

 private:
  core::DomainMaps* previous_;
};

// The callback handed to the library: records into this thread's target
// (nothing without one). Never fails.
extern "C" void on_etw_dns_event(const char16_t* query_name, std::uint32_t process_id,
                                 const char16_t* query_results);

// What on_etw_dns_event does, into the given maps: each word of the results
// (after ',' and ';' become spaces) that is an IPv4 or IPv6 address maps to
// the name; the process maps to the name and the raw results text.
void record_etw_dns_event(core::IpDomainMap& ip_map, core::PidDomainMap& pid_map, const char16_t* query_name,
                          std::uint32_t process_id, const char16_t* query_results);

// The listener thread's body: runs the trace with its events going into
// `maps`, logs its failure at ERROR ("ETW DNS listener failed: ..."), then
// releases the helper. A stop request ends the session it started.
void run_etw_dns_listener(EtwHelper helper, std::shared_ptr<core::DomainMaps> maps, std::stop_token stop = {});

// Starts the listener thread with the helper; the thread shares ownership of
// `maps` until it ends. Its stop request (the engine's stop, or the thread
// object going) ends the session this listener started, so the loop returns,
// the consumer's socket goes and the thread ends; a session stopped by name
// from outside ends it too.
common::Result<std::jthread> start_etw_dns_listener(EtwHelper helper, std::shared_ptr<core::DomainMaps> maps);

}  // namespace quarnel::interception
