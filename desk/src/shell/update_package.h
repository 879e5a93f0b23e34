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
// Where the file system refuses the exchange, each previous file first gets
// a second name (a hard link) and the staged file is renamed over the
// target, so no target is ever missing and each can be put back. A failure
// while staging removes the staged files and leaves the program directory
// as it was; a failure in the swap puts every member already swapped back
// (a previous file whose way back failed is kept under its other name, and
// the error says so). The previous files are removed last.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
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

// How the members are swapped in. The defaults are the real thing; tests
// take the road of a file system without RENAME_EXCHANGE and fail a chosen
// member's swap, to see every earlier member put back.
struct InstallSwapOptions {
  bool exchange = true;  // false: as where RENAME_EXCHANGE is refused (EINVAL)
  // An errno for the member's swap instead of doing it; 0: go ahead.
  std::function<int(std::string_view member)> swap_error;
};

// Stages and exchanges the members into `program_dir`.
std::expected<void, std::string> install_package_members(const std::filesystem::path& program_dir,
                                                         const std::vector<PackageMember>& members,
                                                         const InstallSwapOptions& options = {});

}  // namespace quarnel::shell
