#include "commands/update_progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarnel::commands {

std::optional<UpdateProgress> UpdateProgressSteps::chunk(std::size_t chunk_bytes, std::uint64_t announced_total) {
  downloaded_ += chunk_bytes;
  const std::uint64_t step =
      announced_total != 0 ? std::max<std::uint64_t>(announced_total / 100, 1) : kUnknownSizeProgressStep;
  const bool due = downloaded_ - last_emitted_ >= step || (announced_total != 0 && downloaded_ >= announced_total);
  if (!due) return std::nullopt;
  last_emitted_ = downloaded_;
  return UpdateProgress{downloaded_, announced_total};
}

std::string update_progress_payload(const UpdateProgress& progress) {
  return fmt::format(R"({{"downloaded":{},"total":{}}})", progress.downloaded, progress.total);
}

}  // namespace quarnel::commands
