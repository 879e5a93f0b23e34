#include "bridge/rules/prompt_mode.h"

namespace quarnel::bridge {

std::atomic<bool>& prompt_mode_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace quarnel::bridge
