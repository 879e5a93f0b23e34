#include "interception/windivert_settings.h"

#include "interception/windivert_loader.h"
#include "os/shared_library.h"

namespace quarnel::interception {

bool windivert_available(bool deep_inspection_permitted) {
  if (!deep_inspection_permitted) return false;
  const auto path = locate_windivert_dll({});
  if (path.empty()) return false;
  // The digest first: an unverified file is never mapped.
  auto digest = sha256_file_hex(path);
  if (!digest || !windivert_digest_allowed(*digest)) return false;
  auto lib = os::SharedLibrary::open(path);
  return lib.has_value();  // unloaded again as `lib` goes
}

WinDivertSettings make_windivert_enforce_config(std::string dll_override, std::string filter, std::int16_t priority,
                                                bool fail_closed, bool terminate_on_block) {
  WinDivertSettings s;
  s.dll_path = locate_windivert_dll(dll_override);
  s.filter = std::move(filter);
  s.priority = priority;
  s.fail_closed = fail_closed;
  s.terminate_on_block = terminate_on_block;
  return s;
}

WinDivertSettings make_windivert_sniff_config(std::string dll_override, std::string filter) {
  WinDivertSettings s;
  s.dll_path = locate_windivert_dll(dll_override);
  s.filter = std::move(filter);
  s.priority = kSniffPriority;
  return s;
}

}  // namespace quarnel::interception
