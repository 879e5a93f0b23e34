// The update package and its installation into the program directory.
//
// A package is a tar archive of exactly the files the product ships in its
// program directory: the divert library, the DNS-event library and the
// program. They travel together because the program pins the divert
// library's digest at build time: a new program beside the old library
// would refuse to load it. Members are taken only by these fixed names, as
// regular files: a directory, a link, a device, a name with a separator or
// any other name refuses the whole package, as does a name given twice or
// missing, a header whose checksum is wrong or a size beyond the archive.
//
// Installing stages every member beside its target first (created with
// O_EXCL|O_NOFOLLOW, mode 0600, through the directory's own descriptor), and
// only when every one is written and synced makes them executable and
// exchanges them with their targets, libraries first and the program last.
// A failure while staging removes the staged files and leaves the program
// directory as it was; a failure in the exchange puts the members already
// exchanged back. The previous files are removed last.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::shell {

// The program directory's shipped files, in the order they are installed.
inline constexpr std::array<std::string_view, 3> kShippedFiles = {"libWinDivert.so", "libzephran-core.so",
                                                                  "quarnel-desk"};

struct PackageMember {
  std::string_view name;   // one of kShippedFiles
  std::string_view bytes;  // inside the archive's bytes
};

// The members of a package, in kShippedFiles order.
std::expected<std::vector<PackageMember>, std::string> read_update_package(std::string_view archive);

// Stages and exchanges the members into `program_dir`.
std::expected<void, std::string> install_package_members(const std::filesystem::path& program_dir,
                                                         const std::vector<PackageMember>& members);

}  // namespace quarnel::shell
