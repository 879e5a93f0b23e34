// The "update-progress" events of a package download: after each chunk,
// whether an event is due. The step is a hundredth of the announced total
// (at least 1 byte), or 256 KiB when none was announced; an event is also
// due once the announced total is reached. The first is measured from 0, so
// a download of unknown size may end without a final event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarnel::commands {

inline constexpr std::uint64_t kUnknownSizeProgressStep = 256 * 1024;

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // the announced size; 0 when none was announced
  bool operator==(const UpdateProgress&) const = default;
};

class UpdateProgressSteps {
 public:
  std::optional<UpdateProgress> chunk(std::size_t chunk_bytes, std::uint64_t announced_total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_emitted_ = 0;
};

// {"downloaded":N,"total":M}
std::string update_progress_payload(const UpdateProgress& progress);

}  // namespace quarnel::commands
