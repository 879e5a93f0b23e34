// `quarnel service status|start|stop|install|uninstall`: the engine
// service through the Windows service control program, sc.exe.
//
// sc.exe runs attached to the console with fixed argument lists; it writes
// its own report and its exit status is the outcome. Two deliberate
// hardenings: sc.exe is looked up in the system's program directories only
// (never beside `quarnel`, where anyone who can write that folder could
// plant one to run with the operator's rights), and `install` refuses a
// service executable that anyone but root could replace, since the
// registered path then runs as the system account.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "os/attached_process.h"
#include "transport/pipe_transport.h"

namespace quarnel::cli {

inline constexpr std::string_view engine_service_name = "QuarnelEngineService";
inline constexpr std::string_view engine_service_display_name = "Quarnel Engine Service";
inline constexpr std::string_view engine_service_exe = "quarnel-engine-service.exe";

// What service control needs from the system; tests hand in their own.
struct ServiceHost {
  os::AttachedRunner* runner = nullptr;
  std::vector<std::filesystem::path> program_dirs;                     // where sc.exe may be
  std::function<std::optional<std::filesystem::path>()> own_executable;  // the client's own image
};
ServiceHost system_service_host();

// The sc.exe argument list of a command; uninstall's second step is "delete".
std::vector<std::string> sc_arguments(ServiceCommand command, const std::filesystem::path& service_exe = {});

std::filesystem::path locate_engine_service_exe(const std::filesystem::path& dir);

// Why `path` must not be registered to run as the system account: it, or a
// directory above it, can be changed by someone other than root. Nothing
// when it is safe.
std::optional<std::string> unsafe_service_path(const std::filesystem::path& path);

std::expected<void, transport::CliError> run_sc_exe(const ServiceHost& host, const std::vector<std::string>& args);
std::expected<void, transport::CliError> run_service_command(const ServiceHost& host, ServiceCommand command);

}  // namespace quarnel::cli
