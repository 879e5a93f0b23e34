// The machine's identity as the operating system keeps it.
//
// Windows keeps a machine GUID in the registry; on Linux the counterpart is
// the systemd/D-Bus machine id in /etc/machine-id. The file is read with a
// small cap (4 KiB): the identity is a short line, and anything larger is not
// one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarnel::os {

inline constexpr std::size_t kMachineIdMaxBytes = 4096;

// "/etc/machine-id".
std::filesystem::path default_machine_id_path();

// The stored identity text as read (invalid UTF-8 replaced), untrimmed;
// nothing when the file is missing, unreadable, not a regular file or larger
// than the cap.
std::optional<std::string> read_machine_guid(const std::filesystem::path& path);

}  // namespace quarnel::os
