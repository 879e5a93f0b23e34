// The device id: a stable 64-character lower-case hex name for this machine.
//
// It is the SHA-256 digest of "quarnel/2/" followed by the machine id, so the
// same machine gives the same id in every run while the id itself tells
// nothing about the machine. The machine id is the operating system's own
// identity (the registry's MachineGuid on Windows, /etc/machine-id here),
// else the COMPUTERNAME variable, else "unknown"; it is read once per process
// and kept, so a change shows only after a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::state {

// "quarnel/2/": the product word, a slash, the scheme version and a slash.
inline constexpr std::string_view kDeviceIdPrefix = "quarnel/2/";

// The machine id from what the system answered: the stored identity trimmed
// of white space and then of NUL characters at both ends when anything is
// left, else the computer name verbatim, else "unknown".
std::string choose_machine_id(const std::optional<std::string>& stored, const std::optional<std::string>& computer_name);

// Reads the stored identity at `path` and the COMPUTERNAME variable (when
// set and valid UTF-8) and chooses between them. Never fails.
std::string read_machine_id(const std::filesystem::path& path);
// The process's machine id: read_machine_id of the system's path on the
// first call, the same text afterwards.
const std::string& machine_id();

// The hex SHA-256 of kDeviceIdPrefix + `machine_id`.
std::string device_id_for(std::string_view machine_id);
// device_id_for(machine_id()), computed afresh on every call.
std::string compute_device_id();

}  // namespace quarnel::state
