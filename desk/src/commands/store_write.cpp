#include "commands/store_write.h"

namespace quarnel::commands {

std::string store_not_written(std::string_view file, std::string_view reason) {
  std::string out(file);
  out += " could not be written: ";
  out += reason;
  return out;
}

std::unexpected<std::string> unsaved_live(std::string_view why) {
  return std::unexpected(std::string(kUnsavedLivePrefix) + std::string(why));
}

std::unexpected<std::string> unsaved_nothing_changed(std::string_view why) {
  return std::unexpected(std::string(why) + "; nothing was changed");
}

std::optional<std::string> all_unsaved(std::optional<std::string> first, std::optional<std::string> second) {
  if (!first) return second;
  if (second) *first += "; " + *second;
  return first;
}

CommandAnswer unless_unsaved(const std::optional<std::string>& unsaved, CommandAnswer answer) {
  if (unsaved) return unsaved_live(*unsaved);
  return answer;
}

}  // namespace quarnel::commands
