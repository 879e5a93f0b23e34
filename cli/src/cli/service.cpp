#include "cli/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/paths.h"

namespace quarnel::cli {

namespace fs = std::filesystem;
using transport::CliError;

ServiceHost system_service_host() {
  static os::PosixAttachedRunner runner;
  return ServiceHost{&runner, os::system_program_dirs(), [] { return os::own_executable_path(); }};
}

std::vector<std::string> sc_arguments(ServiceCommand command, const fs::path& service_exe) {
  const std::string name(engine_service_name);
  switch (command) {
    case ServiceCommand::status:
      return {"query", name};
    case ServiceCommand::start:
      return {"start", name};
    case ServiceCommand::stop:
      return {"stop", name};
    case ServiceCommand::install:
      return {"create", name,     "binPath=", service_exe.string(), "type=", "own", "start=", "demand",
              "obj=",   "LocalSystem", "DisplayName=", std::string(engine_service_display_name)};
    case ServiceCommand::uninstall:
      return {"delete", name};
  }
  return {};
}

fs::path locate_engine_service_exe(const fs::path& dir) { return dir / engine_service_exe; }

std::optional<std::string> unsafe_service_path(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fmt::format("{} cannot be resolved: {}", path.string(), ec.message());
  // The file itself, then every directory up to the root: any of them that
  // someone else can write lets that someone swap what the service runs.
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return fmt::format("{} cannot be checked: {}", p.string(), std::strerror(errno));
    if (st.st_uid != 0) return fmt::format("{} is owned by uid {}, not by root", p.string(), st.st_uid);
    // A sticky directory (like /tmp) lets no one replace entries of others.
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir)
      return fmt::format("{} can be written by users other than root (mode {:04o})", p.string(), st.st_mode & 07777);
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::expected<void, CliError> run_sc_exe(const ServiceHost& host, const std::vector<std::string>& args) {
  const auto sc = os::find_program_in(host.program_dirs, "sc.exe");
  if (!sc) return std::unexpected(CliError(fmt::format("failed to launch sc.exe: {} (Windows only)",
                                                       transport::os_error_text(ENOENT))));
  auto status = host.runner->run(*sc, args);
  if (!status)
    return std::unexpected(CliError(fmt::format("failed to launch sc.exe: {} (Windows only)",
                                                transport::os_error_text(status.error().os_code))));
  if (*status != 0)
    return std::unexpected(CliError(fmt::format(
        "sc.exe exited with {} — the service may not be installed (engine build) or this shell isn't elevated", *status)));
  return {};
}

std::expected<void, CliError> run_service_command(const ServiceHost& host, ServiceCommand command) {
  if (command == ServiceCommand::uninstall) {
    // The stop's outcome does not matter: a stopped service fails it.
    (void)run_sc_exe(host, sc_arguments(ServiceCommand::stop));
    return run_sc_exe(host, sc_arguments(ServiceCommand::uninstall));
  }
  if (command != ServiceCommand::install) return run_sc_exe(host, sc_arguments(command));

  const auto own = host.own_executable ? host.own_executable() : std::nullopt;
  if (!own || !own->has_parent_path()) return std::unexpected(CliError("cannot locate the CLI's own directory"));
  const fs::path dir = own->parent_path();
  const fs::path exe = locate_engine_service_exe(dir);
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0)
    return std::unexpected(CliError(fmt::format(
        "quarnel-engine-service.exe not found next to the CLI ({}).\n  The engine service ships only with the "
        "engine-tier build.",
        dir.string())));
  if (auto why = unsafe_service_path(exe))
    return std::unexpected(CliError(fmt::format(
        "refusing to register {} to run as LocalSystem: {}.\n  Install it in a folder only administrators can write.",
        exe.string(), *why)));
  return run_sc_exe(host, sc_arguments(ServiceCommand::install, exe));
}

}  // namespace quarnel::cli
