#include "interception/process_name_hook.h"

#include "common/once_cell.h"

namespace quarnel::interception {
namespace {

common::OnceCell<ProcessPathFallback>& hook_cell() {
  static common::OnceCell<ProcessPathFallback> cell;
  return cell;
}

}  // namespace

bool set_process_name_hook(ProcessPathFallback hook) {
  if (!hook) return false;
  return hook_cell().set(std::move(hook));
}

std::optional<std::string> process_name_hook_lookup(std::uint32_t pid) {
  const ProcessPathFallback* hook = hook_cell().get();
  if (hook == nullptr) return std::nullopt;
  return (*hook)(pid);
}

ProcessPathFallback process_name_hook_fallback() { return process_name_hook_lookup; }

}  // namespace quarnel::interception
