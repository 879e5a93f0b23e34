// The engine configuration: the record `Config` read from "config.toml", and
// the loader that finds that file.
//
// The loader runs on every call and keeps nothing: start-up, the stores and
// the bridge each call it when they need the settings, and an edited file is
// seen at the next call. It never fails; a file that cannot be used is
// logged (target "quarnel_engine::config") and the next place is tried, and
// with no usable file the built-in defaults stand. Candidates are the program
// directory's "config.toml", then the working directory's. Where those two
// directories are is injectable (ConfigLocations) so tests never touch the
// process's real working directory or program directory.
//
// Only regular files are read, through one open file descriptor, so a FIFO
// named config.toml cannot stall the engine's start-up and a directory is
// passed over. A parse report quotes the faulty document line; when that line
// carries a credential (api_key, token, auth_token, registration_token) the
// value is starred out before the line reaches the log or its tail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/read_error.h"
#include "common/result.h"
#include "config/config_sections.h"

namespace quarnel::config {

struct Config {
  std::uint32_t version = 1;
  DnsConfig dns;
  VpnConfig vpn;
  EngineConfig engine;
  PumpSettings pump;
  InterceptionConfig interception;
  MonitorConfig monitor;
  McpSection mcp;
  ExplainConfig explain;
  ObservabilityConfig observability;
  SiemSection siem;
  FleetConfig fleet;
  AutomateConfig automate;
  TransportLayerConfig transport;
  KeyRotationConfig key_rotation;
  ThreatIntelConfig threat_intel;
  // Not a key of the file: where the rules file lives (see the loader).
  std::filesystem::path rules_path = "rules.toml";

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigLogTarget = "quarnel_engine::config";

// Where the loader looks.
struct ConfigLocations {
  // Directory of the running program file; none when it cannot be determined.
  std::optional<std::filesystem::path> program_dir;
  // Directory that the relative "config.toml" resolves against; empty means
  // the process's working directory at the moment of reading. Messages and
  // `rules_path` keep the bare relative names either way.
  std::filesystem::path working_dir;

  // The running process's: os::program_dir() and its working directory.
  static ConfigLocations of_process();
};

// Built-in defaults; `rules_path` is "rules.toml" in the program directory,
// or the relative "rules.toml" when that directory is unknown or empty.
Config default_engine_config();
Config default_engine_config(const std::optional<std::filesystem::path>& program_dir);

// Reads a whole document. The error's message is the TOML reader's report
// (position, quoted line, carets, message). `rules_path` is taken from
// `program_dir` as default_engine_config does.
common::Result<Config> read_engine_config_toml(std::string_view text);
common::Result<Config> read_engine_config_toml(std::string_view text,
                                               const std::optional<std::filesystem::path>& program_dir);

// The largest config.toml read: a full configuration is a few kilobytes, so
// this leaves room for long inline lists while no runaway file can take the
// engine's memory. A larger file is skipped with a warning.
inline constexpr std::size_t kConfigFileMaxBytes = std::size_t{4} << 20;

// Searches, reads, logs; never fails. Only regular files are read (a FIFO or
// device under the name is passed over without blocking).
Config load_engine_config();
Config load_engine_config(const ConfigLocations& where);

// A parse report with the quoted document line's credential values replaced
// by asterisks (one per character, so columns and carets still line up). A
// second, textual pass for reports of unknown origin; the reader's own
// reports are masked whole by config_error_report.
std::string mask_secrets_in_report(std::string_view report);

// The report of a read error in a configuration document with the value of
// every credential key (api_key, token, auth_token, registration_token; bare,
// quoted or escaped, dotted, inline, nested, over several lines) starred
// wherever the report would show it: in the quoted line and in the message.
std::string config_error_report(std::string_view text, const common::ReadError& error);

}  // namespace quarnel::config
