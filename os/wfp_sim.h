// An in-memory Windows Filtering Platform, standing in for the base filtering
// engine on Linux.
//
// It keeps what the engine keeps for the calls of os/wfp.h: sessions
// (dynamic or not), sublayers, filters with their layer, sublayer, weight,
// conditions, action, name and persistence and the session that owns them,
// the net-event collection option and a bounded net-event log. A dynamic
// session's sublayers and filters are deleted when its handle closes, as WFP
// does; `restart_service` drops everything that is not persistent, as a
// reboot would.
//
// Tests and the demo mode drive it through the injection API: make a call
// fail with a chosen status (once or until cleared), install a filter that
// belongs to someone else, and classify a connection attempt. Classification
// walks the filters of the attempt's layer sublayer by sublayer (heaviest
// sublayer first) and, inside a sublayer, from the heaviest filter down; the
// first matching filter decides for its sublayer and a block in any sublayer
// wins, as WFP arbitrates by default. A drop is logged as a classify-drop net
// event while collection is on, so the enforcer's drop narration can be
// tested end to end. Filters without an explicit weight rank below every
// explicit weight, more conditions first (WFP's own automatic weighting is
// coarser to describe but keeps the same order for our filters).
//
// Every call takes one mutex of this object; nothing here is on a hot path.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/poison_lock.h"
#include "os/wfp.h"

namespace quarnel::os {

// The calls, for failure injection and call counting.
enum class WfpCall : std::uint8_t {
  EngineOpen,
  EngineClose,
  EngineGetOption,
  EngineSetOption,
  SublayerAdd,
  SublayerDeleteByKey,
  GetAppIdFromFileName,
  FilterAdd,
  FilterDeleteById,
  FilterCreateEnumHandle,
  FilterEnum,
  FilterDestroyEnumHandle,
  NetEventCreateEnumHandle,
  NetEventEnum,
  NetEventDestroyEnumHandle,
};
inline constexpr std::size_t kWfpCallCount = 15;

// One connection attempt to classify. Addresses in network order; an IPv4
// address uses the first four bytes.
struct WfpConnectAttempt {
  std::optional<std::string> app_path;
  bool inbound = false;
  WfpIpVersion ip_version = WfpIpVersion::V4;
  std::uint8_t ip_protocol = 6;
  std::array<std::uint8_t, 16> local_addr{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_addr{};
  std::uint16_t remote_port = 0;
};

struct WfpClassifyResult {
  WfpActionType action = WfpActionType::Permit;
  std::optional<std::uint64_t> filter_id;  // the deciding filter, if any matched
};

// A filter as the simulation holds it, for tests to inspect.
struct WfpHeldFilter {
  WfpFilterRecord record;
  std::optional<WfpHandle> owner;  // the dynamic session that added it
};

class SimulatedWfpEngine final : public WfpEngine {
 public:
  static constexpr std::size_t kNetEventLogCap = 4096;

  explicit SimulatedWfpEngine(std::shared_ptr<const common::Clock> clock = common::system_clock());

  WfpStatus engine_open(const WfpSessionRecord& session, WfpHandle& engine) override;
  WfpStatus engine_close(WfpHandle engine) override;
  WfpStatus engine_get_option(WfpHandle engine, WfpEngineOption option, std::optional<WfpValue>& value) override;
  WfpStatus engine_set_option(WfpHandle engine, WfpEngineOption option, const WfpValue& value) override;
  WfpStatus sublayer_add(WfpHandle engine, const WfpSublayerRecord& sublayer) override;
  WfpStatus sublayer_delete_by_key(WfpHandle engine, const WfpGuid& key) override;
  WfpStatus get_app_id_from_file_name(std::string_view path, std::optional<std::vector<std::uint8_t>>& blob) override;
  WfpStatus filter_add(WfpHandle engine, const WfpFilterRecord& filter, std::uint64_t& id) override;
  WfpStatus filter_delete_by_id(WfpHandle engine, std::uint64_t id) override;
  WfpStatus filter_create_enum_handle(WfpHandle engine, WfpHandle& enumeration) override;
  WfpStatus filter_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                        std::vector<WfpFilterRecord>& filters) override;
  WfpStatus filter_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) override;
  WfpStatus net_event_create_enum_handle(WfpHandle engine, const WfpNetEventTemplate& window,
                                         WfpHandle& enumeration) override;
  WfpStatus net_event_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                           std::vector<WfpNetEvent>& events) override;
  WfpStatus net_event_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) override;

  // --- injection ---
  static constexpr std::uint32_t kAlways = 0xFFFFFFFF;
  // The next `times` calls of `call` return `status` and change nothing.
  void fail(WfpCall call, WfpStatus status, std::uint32_t times = 1);
  void clear_failures();
  // Adds a filter outside any session (another product's, or ours left by a
  // dead process); its sublayer is created when unknown. Returns its id.
  std::uint64_t hold_foreign_filter(WfpFilterRecord filter);
  // Makes `path` an executable the application-id call accepts, beside the
  // files that exist on disk.
  void add_app_file(std::string path);
  // Sets the raw collection option; absent makes the get call return no value.
  void set_collect_option(std::optional<WfpValue> value);
  // Classifies one attempt, logging a classify-drop event on a drop while
  // collection is on.
  WfpClassifyResult classify(const WfpConnectAttempt& attempt);
  // Appends an event as the engine would have logged it.
  void log_net_event(WfpNetEvent event);
  // Drops every object that is not persistent and every open handle.
  void restart_service();

  // --- inspection ---
  std::vector<WfpHeldFilter> filters() const;
  std::vector<WfpSublayerRecord> sublayers() const;
  std::vector<WfpNetEvent> net_events() const;
  std::optional<WfpValue> collect_option() const;
  std::size_t open_handles() const;
  std::uint64_t calls(WfpCall call) const;

  // The application id blob the engine gives `path`: its ASCII lower-cased
  // text as UTF-16LE, NUL-terminated.
  static std::vector<std::uint8_t> app_id_of(std::string_view path);

 private:
  struct Session {
    bool dynamic = false;
  };
  struct Sublayer {
    WfpSublayerRecord record;
    std::optional<WfpHandle> owner;
  };
  struct FilterEnumState {
    WfpHandle engine = 0;
    std::vector<WfpFilterRecord> items;
    std::size_t pos = 0;
  };
  struct EventEnumState {
    WfpHandle engine = 0;
    std::vector<WfpNetEvent> items;
    std::size_t pos = 0;
  };

  // Everything the engine holds; every call works on it under one lock.
  struct State {
    WfpHandle next_handle = 0x100;
    std::uint64_t next_filter_id = 0x10000;
    std::map<WfpHandle, Session> sessions;
    std::map<std::array<std::uint8_t, 16>, Sublayer> sublayers;
    std::map<std::uint64_t, WfpHeldFilter> filters;  // id order is enumeration order
    std::map<WfpHandle, FilterEnumState> filter_enums;
    std::map<WfpHandle, EventEnumState> event_enums;
    std::deque<WfpNetEvent> events;
    std::optional<WfpValue> collect = WfpValue::uint32(1);
    std::set<std::string> app_files;
    std::array<std::deque<WfpStatus>, kWfpCallCount> failures;
    std::array<std::optional<WfpStatus>, kWfpCallCount> failing_always;
    std::array<std::uint64_t, kWfpCallCount> calls{};

    // Counts the call and pops an injected failure; 0 when none.
    WfpStatus enter(WfpCall call);
    bool valid_engine(WfpHandle engine) const { return sessions.contains(engine); }
    std::optional<WfpHandle> owner_for(WfpHandle engine) const;
    void drop_owned(WfpHandle engine);
    void append_event(WfpNetEvent event);
  };

  std::shared_ptr<const common::Clock> clock_;
  mutable common::PoisonMutex<State> state_;
};

// The process-wide simulated engine behind `wfp_engine()`.
std::shared_ptr<SimulatedWfpEngine> simulated_wfp_engine();

}  // namespace quarnel::os
