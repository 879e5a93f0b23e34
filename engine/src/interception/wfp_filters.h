// The driver-free enforcement layer: the product's WFP sublayer and the
// filters the enforcer keeps equal to a wanted list of filter sets.
//
// Each wanted `WfpFilterSpec` is identified by its `filter_signature`. A
// sync pass installs the filter sets whose signature is not installed yet
// (one WFP filter per matching layer, all in the product sublayer), then
// removes the installed signatures that are no longer wanted. Every filter
// added is recorded in the process-wide `WfpFilterRegistry` with the
// application and rule it belongs to, so that a kernel drop read back from
// the net-event log can be named. A pass stops at its first error and leaves
// the filter sets added before it in place; the next pass retries.
//
// No filter is ever forgotten while it may still be in WFP: a filter set
// whose add fails half-way has its filters deleted again, and a filter whose
// deletion fails stays in the session (`undeleted`) and in the registry, and
// every later pass deletes it again until WFP confirms it is gone. A removed
// Block must stop blocking, and a removed Allow stop overriding blocks, in
// this session and not only at the next boot sweep.
//
// Everything here runs on the enforcer thread; only the registry is shared
// (with the narration, which looks filter ids up).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/poison_lock.h"
#include "os/wfp.h"

namespace quarnel::interception {

inline constexpr std::string_view kWfpLogTarget = "quarnel_engine::interception";
inline constexpr std::string_view kWfpEventsLogTarget = "quarnel_engine::interception::wfp_events";

enum class WfpFilterAction : std::uint8_t { Block = 0, Allow = 1 };

struct WfpV4Network {
  std::array<std::uint8_t, 4> addr{};  // network order
  std::uint8_t prefix = 0;
  bool operator==(const WfpV4Network&) const = default;
};

struct WfpV6Network {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefix = 0;
  bool operator==(const WfpV6Network&) const = default;
};

// One wanted filter set; built fresh for every pass.
struct WfpFilterSpec {
  std::optional<std::string> app_path;  // absent: any application
  std::optional<std::string> rule_id;   // attribution only
  std::optional<std::pair<std::uint16_t, std::uint16_t>> remote_ports;  // inclusive
  std::optional<WfpV4Network> remote_v4;
  std::optional<WfpV6Network> remote_v6;
  std::optional<std::uint8_t> protocol;
  std::optional<std::uint8_t> weight;  // absent: WFP assigns it
  WfpFilterAction action = WfpFilterAction::Block;
  std::optional<bool> direction;  // "inbound": false outbound only, true inbound only, absent both

  bool operator==(const WfpFilterSpec&) const = default;
};

// A network narrows a filter only when present with a non-zero prefix.
bool narrows_v4(const WfpFilterSpec& spec) noexcept;
bool narrows_v6(const WfpFilterSpec& spec) noexcept;

inline constexpr std::string_view kProductSublayerKeyText = "{9f1c7e42-3b6a-4d51-8e2f-5a0c9d7b13f4}";
inline constexpr std::string_view kProductSublayerName = "Quarnel";
inline constexpr std::uint16_t kProductSublayerWeight = 0x8000;
inline constexpr std::string_view kBlockFilterName = "Quarnel app block";
inline constexpr std::string_view kAllowFilterName = "Quarnel app allow";
inline constexpr std::string_view kAnyApp = "*any*";

const os::WfpGuid& product_sublayer_key();

struct WfpOpened {
  os::WfpHandle engine = 0;
  bool sublayer_registered = false;
  bool persistent = false;
};

// The enforcer's open session. Owned by the enforcer thread.
struct WfpSession {
  std::shared_ptr<os::WfpEngine> api;
  os::WfpHandle engine = 0;
  bool sublayer_registered = false;
  bool persistent = false;
  std::unordered_map<std::string, std::vector<std::uint64_t>> installed;  // signature -> filter ids
  // Filters no longer wanted whose deletion failed; deleted again by every pass.
  std::vector<std::uint64_t> undeleted;

  // The product's filters in WFP: the installed ones and those still to delete.
  std::size_t filter_count() const;
};

struct FilterAttribution {
  std::string app;  // the filter set's app_path, or "*any*"
  std::optional<std::string> rule_id;
  bool operator==(const FilterAttribution&) const = default;
};

// Filter id -> attribution of every filter the enforcers sharing it added
// (the desktop keeps one across its engine runs; an enforcer given none
// keeps its own).
class WfpFilterRegistry {
 public:
  using Map = std::unordered_map<std::uint64_t, FilterAttribution>;
  common::PoisonMutex<Map>::Guard lock_wfp_filter_registry() { return map_.lock(); }
  void poison() { map_.poison(); }

 private:
  common::PoisonMutex<Map> map_;
};

// Opens the engine (a dynamic session unless `persistent`) and adds the
// product sublayer; a sublayer that cannot be added leaves
// `sublayer_registered` false but is not an error.
common::Result<WfpOpened> open_wfp_sublayer(os::WfpEngine& api, bool persistent);

// The canonical text of a filter set; rule_id is not part of it.
std::string filter_signature(const WfpFilterSpec& spec);

struct WfpSyncCounts {
  std::uint64_t added = 0;    // WFP filters added in this pass
  std::uint64_t removed = 0;  // filters this pass deleted (earlier passes' leftovers included)
  std::uint64_t undeleted = 0;  // filters still to delete after this pass (the session's `undeleted`)
  bool operator==(const WfpSyncCounts&) const = default;
};

common::Result<WfpSyncCounts> sync_wfp_app_filters(WfpSession& session, const std::vector<WfpFilterSpec>& specs,
                                                   WfpFilterRegistry& registry);

// A copy of the attribution of a filter the product added; absent when
// unknown or when the registry lock is poisoned.
std::optional<FilterAttribution> lookup_wfp_filter(std::uint64_t id,
                                                   WfpFilterRegistry& registry);

// The layers a filter set's filters go to, in order (before the address
// family is narrowed).
std::vector<os::WfpLayer> wfp_layers_for(const WfpFilterSpec& spec);

// The current time as a FILETIME count, never earlier than 1970.
std::uint64_t now_filetime(const common::Clock& clock);

}  // namespace quarnel::interception
