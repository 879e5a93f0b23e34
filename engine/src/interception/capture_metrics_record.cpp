#include "interception/capture_metrics.h"

#include "common/typed_read.h"

namespace quarnel::interception {

const common::RecordSpec<CaptureMetrics::Snapshot>& record_spec(common::Tag<CaptureMetrics::Snapshot>) {
  using S = CaptureMetrics::Snapshot;
  static const auto spec = common::RecordSpec<S>("CaptureMetrics")
                               .field("received", &S::received)
                               .field("accepted", &S::accepted)
                               .field("dropped", &S::dropped)
                               .field("reinject_failed", &S::reinject_failed)
                               .field("oversized_skipped", &S::oversized_skipped)
                               .field("rst_injected", &S::rst_injected)
                               .field("passed_unevaluated", &S::passed_unevaluated)
                               .field("ext_header_dropped", &S::ext_header_dropped)
                               .field("fragments_forwarded", &S::fragments_forwarded)
                               .field("latency_us_ewma", &S::latency_us_ewma);
  return spec;
}

}  // namespace quarnel::interception

