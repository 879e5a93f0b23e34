#include "interception/wfp_sweep.h"

#include <vector>

#include <fmt/core.h>

#include "interception/wfp_filters.h"

namespace quarnel::interception {

namespace {

constexpr std::uint32_t kEnumBatch = 256;

common::Result<std::uint64_t> sweep(os::WfpEngine& api, const std::unordered_set<std::uint64_t>& keep,
                                    bool delete_sublayer) {
  using os::wfp_status::kOk;
  os::WfpHandle engine = 0;
  if (const auto s = api.engine_open(os::WfpSessionRecord{}, engine); s != kOk)
    return common::fail(fmt::format("FwpmEngineOpen0 (sweep) failed: {}", s));
  os::WfpHandle enumeration = 0;
  if (const auto s = api.filter_create_enum_handle(engine, enumeration); s != kOk) {
    (void)api.engine_close(engine);
    return common::fail(fmt::format("FwpmFilterCreateEnumHandle0 failed: {}", s));
  }
  std::vector<std::uint64_t> doomed;
  std::vector<os::WfpFilterRecord> batch;
  for (;;) {
    if (const auto s = api.filter_enum(engine, enumeration, kEnumBatch, batch); s != kOk) {
      (void)api.filter_destroy_enum_handle(engine, enumeration);
      (void)api.engine_close(engine);
      return common::fail(fmt::format("FwpmFilterEnum0 failed: {}", s));
    }
    for (const auto& f : batch)
      if (f.sublayer_key == product_sublayer_key() && !keep.contains(f.filter_id)) doomed.push_back(f.filter_id);
    if (batch.size() < kEnumBatch) break;
  }
  (void)api.filter_destroy_enum_handle(engine, enumeration);

  std::uint64_t deleted = 0;
  for (const auto id : doomed)
    if (api.filter_delete_by_id(engine, id) == kOk) ++deleted;
  if (delete_sublayer) (void)api.sublayer_delete_by_key(engine, product_sublayer_key());
  (void)api.engine_close(engine);
  return deleted;
}

}  // namespace

common::Result<std::uint64_t> sweep_wfp_filters_except(os::WfpEngine& api,
                                                       const std::unordered_set<std::uint64_t>& keep) {
  return sweep(api, keep, false);
}

common::Result<std::uint64_t> sweep_all_wfp_filters(os::WfpEngine& api) { return sweep(api, {}, true); }

}  // namespace quarnel::interception
