// Checking for and installing a new release from the update channel.
//
// `check_update` describes the release the channel offers. The install
// checks again, downloads the package through the updater (which verifies
// its minisign signature) while "update-progress" events report the bytes,
// stages the bytes for the code-signature check, applies the release
// certificate gate and hands the verified bytes back to the updater's
// install.
//
// The staged copy is written into a directory of its own, created with an
// unpredictable name and owner-only access, as a new file that must not
// exist yet and is never reached through a link: a fixed name in the shared
// temporary folder would let another local user plant a link there and have
// the download written through it, or swap the file between writing and
// checking. The copy and its directory are removed on every path. One
// installation runs at a time; a second one meanwhile is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/file_signature.h"

namespace quarnel::state {
struct UpdateChannelArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// The gate over the staged package's signature: none when it may be
// installed, else the reason it is blocked. `pin` is the configured release
// certificate thumbprint, if any.
std::optional<std::string> update_gate_refusal(const FileSignature& signature, std::string_view normalized_pin);

// "quarnel-staged-<pid>.exe" inside a fresh owner-only directory below
// `temp_dir`; removed with its directory when the object goes.
class StagedPackage {
 public:
  static std::expected<StagedPackage, std::string> write(const std::filesystem::path& temp_dir,
                                                          std::string_view bytes);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();
  const std::filesystem::path& path() const { return file_; }

 private:
  StagedPackage(std::filesystem::path dir, std::filesystem::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// Asynchronous: {"args": {"channel": ...}}.
CommandAnswer handle_check_update(CommandHost& host, state::UpdateChannelArgs args);
CommandAnswer handle_install_verified_update(CommandHost& host, state::UpdateChannelArgs args);

}  // namespace quarnel::commands
