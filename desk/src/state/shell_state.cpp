#include "state/shell_state.h"

namespace quarnel::state {

std::vector<PersistedCategoryToggle> category_toggles(const std::vector<BlocklistCategory>& categories) {
  std::vector<PersistedCategoryToggle> out;
  out.reserve(categories.size());
  for (const auto& c : categories) out.push_back({c.id, c.enabled});
  return out;
}

}  // namespace quarnel::state
