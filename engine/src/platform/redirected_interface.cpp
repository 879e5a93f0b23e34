#include "platform/redirected_interface.h"

namespace quarnel::platform {

std::atomic<std::uint32_t>& redirected_interface_index() noexcept {
  static std::atomic<std::uint32_t> cell{0};
  return cell;
}

}  // namespace quarnel::platform
