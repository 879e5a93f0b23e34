// A small file system of a test's own, to see what a program does when the
// disk fills up: a tmpfs of a few hundred KiB mounted on a folder of the
// test's scratch directory, which `fill` fills to the last byte and `free`
// empties again.
//
// The mount is made in a mount namespace private to the calling thread (and
// to threads it starts while the disk exists), with every mount in it made
// private first: neither the machine nor the test program's other threads
// ever see it, and nothing is left when the helper goes, even after a crash
// (the namespace dies with its last thread). The destructor unmounts it and
// takes the thread back to the namespace it came from. It needs the right
// to make mount namespaces (root, or CAP_SYS_ADMIN); `mount` answers why it
// cannot be had otherwise, for the test to skip. Header-only: only test
// executables include it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarnel::common::testing {

class SmallDisk {
 public:
  static std::expected<std::unique_ptr<SmallDisk>, std::string> mount(const std::filesystem::path& dir,
                                                                      std::size_t bytes) {
    std::unique_ptr<SmallDisk> disk(new SmallDisk(dir));
    disk->home_ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (disk->home_ns_ < 0) return std::unexpected(failure("open the thread's mount namespace"));
    if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failure("make a private mount namespace"));
    disk->unshared_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::unexpected(failure("make the namespace's mounts private"));
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
      return std::unexpected(failure("mount a tmpfs on " + dir.string()));
    disk->mounted_ = true;
    return disk;
  }

  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    free();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    // Fails only while a thread this one started still runs; this thread
    // then stays in its copy of the machine's mounts, without the tmpfs.
    if (unshared_) (void)::setns(home_ns_, CLONE_NEWNS);
    if (home_ns_ >= 0) ::close(home_ns_);
  }

  const std::filesystem::path& path() const { return dir_; }

  // Writes a filler file until the file system refuses another byte.
  void fill() {
    const int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> page(4096, 'f');
    for (std::size_t chunk : {page.size(), std::size_t{1}}) {
      while (::write(fd, page.data(), chunk) > 0) {
      }
    }
    ::close(fd);
  }

  // Fills it, then gives back `pages` pages of 4 KiB (the unit a tmpfs
  // hands out): an almost full disk, with room for a small file or two but
  // not for more.
  void fill_leaving(std::size_t pages) {
    fill();
    struct stat st{};
    const std::string filler = (dir_ / ".filler").string();
    if (::stat(filler.c_str(), &st) != 0) return;
    const auto full_pages = static_cast<std::size_t>(st.st_size) / 4096;
    (void)::truncate(filler.c_str(), static_cast<off_t>(full_pages > pages ? (full_pages - pages) * 4096 : 0));
  }

  // Removes the filler: the file system has room again.
  void free() { ::unlink((dir_ / ".filler").c_str()); }

 private:
  explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static std::string failure(const std::string& what) {
    return "cannot " + what + ": " + std::strerror(errno) + " (needs root or CAP_SYS_ADMIN)";
  }

  std::filesystem::path dir_;
  int home_ns_ = -1;
  bool unshared_ = false;
  bool mounted_ = false;
};

}  // namespace quarnel::common::testing
