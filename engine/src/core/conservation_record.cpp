#include "core/conservation_cell.h"

#include "common/typed_read.h"

namespace quarnel::core {

const common::RecordSpec<ConservationSnapshot>& record_spec(common::Tag<ConservationSnapshot>) {
  using S = ConservationSnapshot;
  static const auto spec = common::RecordSpec<S>("ConservationSnapshot")
                               .field("os_flows", &S::os_flows)
                               .field("seen", &S::seen)
                               .field("unseen_flows", &S::unseen_flows)
                               .field("sampled_at_ms", &S::sampled_at_ms);
  return spec;
}

}  // namespace quarnel::core

