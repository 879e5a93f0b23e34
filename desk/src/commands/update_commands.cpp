#include "commands/update_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "commands/command_json.h"
#include "commands/update_progress.h"
#include "common/written_record.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "os/paths.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using process::SignatureStatus;

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

// check_update: the release on offer.
struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

inline constexpr auto offered_release_fields = common::field_list(
    common::record_field("version", &OfferedRelease::version), common::record_field("notes", &OfferedRelease::notes),
    common::record_field("date", &OfferedRelease::date));

const common::RecordSpec<OfferedRelease>& record_spec(common::Tag<OfferedRelease>) {
  static const auto spec = common::written_record_spec<OfferedRelease>("OfferedRelease", offered_release_fields);
  return spec;
}

// install_verified_update: what was launched, and whether the signer pin
// was in force.
struct InstalledRelease {
  std::string version;
  std::string_view gate;
  std::optional<std::string> signer;
  std::optional<std::string> thumbprint_sha1;
};

inline constexpr auto installed_release_fields = common::field_list(
    common::record_field("version", &InstalledRelease::version), common::record_field("gate", &InstalledRelease::gate),
    common::record_field("signer", &InstalledRelease::signer),
    common::record_field("thumbprint_sha1", &InstalledRelease::thumbprint_sha1));

const common::RecordSpec<InstalledRelease>& record_spec(common::Tag<InstalledRelease>) {
  static const auto spec = common::written_record_spec<InstalledRelease>("InstalledRelease", installed_release_fields);
  return spec;
}

// The one installation of this process.
std::atomic<bool> g_installing{false};

class InstallSlot {
 public:
  InstallSlot() : held_(!g_installing.exchange(true)) {}
  ~InstallSlot() {
    if (held_) g_installing.store(false);
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The channel's offered release, or the answer that ends the command.
std::expected<std::unique_ptr<OfferedUpdate>, std::string> offered_update(CommandHost& host,
                                                                          const state::UpdateChannelArgs& args) {
  auto channel = host.update_channel(args.channel);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto offered = (*channel)->check();
  if (!offered) return std::unexpected("update check failed: " + offered.error());
  return std::move(*offered);
}

}  // namespace

std::optional<std::string> update_gate_refusal(const FileSignature& signature, std::string_view normalized_pin) {
  switch (signature.status) {
    case SignatureStatus::Signed:
    case SignatureStatus::UntrustedRoot: {
      if (!signature.thumbprint)
        return std::string("staged installer signature verified but no signer thumbprint could be extracted");
      std::string thumbprint;
      normalize_cert_fingerprint(*signature.thumbprint, thumbprint);
      if (thumbprint == normalized_pin) return std::nullopt;
      return fmt::format("staged installer signer thumbprint {} does not match the pinned release certificate",
                         thumbprint);
    }
    case SignatureStatus::Unsigned:
      return std::string("staged installer is unsigned (release builds must be Authenticode-signed)");
    case SignatureStatus::Tampered:
      return std::string("staged installer Authenticode digest does not match its bytes (tamper indication)");
    case SignatureStatus::Unavailable:
      return std::string("staged installer could not be read for verification");
    case SignatureStatus::Error:
      break;
  }
  return fmt::format("staged installer signature failed verification (WinVerifyTrust 0x{:08X})",
                     signature.trust_result);
}

std::expected<StagedPackage, std::string> StagedPackage::write(const fs::path& temp_dir, std::string_view bytes) {
  // mkdtemp: a new directory, mode 0700, under a name nobody can guess.
  std::string pattern = (temp_dir / "quarnel-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text(errno));
  const fs::path dir = pattern;
  StagedPackage staged(dir, dir / fmt::format("quarnel-staged-{}.exe", ::getpid()));
  common::UniqueFd fd(
      ::open(staged.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  return staged;
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}

StagedPackage::~StagedPackage() {
  // Failures are ignored: nothing else can be done about them here.
  if (!file_.empty()) (void)::unlink(file_.c_str());
  if (!dir_.empty()) (void)::rmdir(dir_.c_str());
}

CommandAnswer handle_check_update(CommandHost& host, state::UpdateChannelArgs args) {
  auto offered = offered_update(host, args);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!*offered) return json_null();
  const OfferedUpdate& update = **offered;
  return common::write_json(OfferedRelease{update.version(), update.notes(), update.date_text()});
}

// The arguments are read before this runs: a malformed call is answered as
// such even while another installation runs.
CommandAnswer handle_install_verified_update(CommandHost& host, state::UpdateChannelArgs args) {
  InstallSlot slot;
  if (!slot.held()) return std::unexpected(std::string("another update installation is already running"));
  auto offered = offered_update(host, args);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!*offered) return std::unexpected(std::string("no update available"));
  OfferedUpdate& update = **offered;

  UpdateProgressSteps steps;
  auto package = update.download([&](std::size_t chunk, std::uint64_t total) {
    if (auto progress = steps.chunk(chunk, total))
      (void)host.ui().emit("update-progress", update_progress_payload(*progress));
  });
  if (!package) return std::unexpected("download/signature verification failed: " + package.error());

  auto staged = StagedPackage::write(os::temp_dir(), *package);
  if (!staged) return std::unexpected("staging update for verification failed: " + staged.error());
  const FileSignature signature = verify_file_signature(host.code_trust(), staged->path().string());

  std::string pin;
  if (const auto configured = host.pinned_release_certificate()) normalize_cert_fingerprint(*configured, pin);
  const bool armed = !pin.empty();
  if (armed) {
    if (auto refusal = update_gate_refusal(signature, pin)) return std::unexpected("update blocked: " + *refusal);
  }
  if (auto installed = update.install(*package); !installed)
    return std::unexpected("installer launch failed: " + installed.error());

  return common::write_json(
      InstalledRelease{update.version(), armed ? "armed" : "unarmed", signature.signer, signature.thumbprint});
}

}  // namespace quarnel::commands
