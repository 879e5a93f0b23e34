#include "os/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quarnel::os {
namespace {

std::filesystem::path standin(const char* file) { return std::filesystem::path(QUARNEL_DIVERT_STANDIN_DIR) / file; }

// The loader answers a name it has mapped with that object. A library that
// was loaded through descriptor N and is still mapped after N was closed
// must not be handed out when another file is loaded through a new N.
TEST(SharedLibrary, ADescriptorNameStillMappedLoadsTheNewFileNotTheOldLibrary) {
  const int old_fd = ::open(standin("libWinDivert.so").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  const std::string old_name = "/proc/self/fd/" + std::to_string(old_fd);
  void* lingering = ::dlopen(old_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lingering, nullptr) << ::dlerror();
  ASSERT_NE(::dlsym(lingering, "WinDivertSend"), nullptr);
  ::close(old_fd);  // its name stays mapped

  // The library without a send entry point, open on the same number.
  const int fresh = ::open(standin("libWinDivert-nosend.so").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fresh, 0);
  if (fresh != old_fd) {
    ASSERT_EQ(::dup2(fresh, old_fd), old_fd);
    ::close(fresh);
  }
  auto lib = SharedLibrary::open_file(common::UniqueFd(old_fd));
  ASSERT_TRUE(lib) << lib.error().full_text();
  EXPECT_TRUE((*lib)->symbol("WinDivertOpen"));
  EXPECT_FALSE((*lib)->symbol("WinDivertSend")) << "the old library came back for the new file";

  // The lingering library is untouched and still its own.
  EXPECT_NE(::dlsym(lingering, "WinDivertSend"), nullptr);
  ::dlclose(lingering);
}

// Loading a file that is already loaded returns the loaded object and gives
// it the new descriptor's name too, a name no listing of mapped objects
// shows. When that second holder goes, its number is free while the object
// stays loaded for the first: a different file opened on that number must
// still be what loads.
TEST(SharedLibrary, ANameGivenToAnAlreadyLoadedLibraryIsNotReused) {
  const auto open_fd = [](const char* file) {
    return common::UniqueFd(::open(standin(file).c_str(), O_RDONLY | O_CLOEXEC));
  };
  auto first = SharedLibrary::open_file(open_fd("libWinDivert.so"));
  ASSERT_TRUE(first) << first.error().full_text();
  auto second_fd = open_fd("libWinDivert.so");
  const int second_number = second_fd.get();
  auto second = SharedLibrary::open_file(std::move(second_fd));
  ASSERT_TRUE(second) << second.error().full_text();
  ASSERT_TRUE((*second)->symbol("WinDivertSend"));
  second->reset();  // closes its descriptor; `first` keeps the object loaded

  auto nosend_fd = open_fd("libWinDivert-nosend.so");
  ASSERT_GE(nosend_fd.get(), 0);
  if (nosend_fd.get() != second_number) {  // put it on the freed number, as the lowest free one would be
    ASSERT_EQ(::dup2(nosend_fd.get(), second_number), second_number);
    nosend_fd = common::UniqueFd(second_number);
  }
  auto lib = SharedLibrary::open_file(std::move(nosend_fd));
  ASSERT_TRUE(lib) << lib.error().full_text();
  EXPECT_TRUE((*lib)->symbol("WinDivertOpen"));
  EXPECT_FALSE((*lib)->symbol("WinDivertSend")) << "the loaded library came back for another file";
  EXPECT_TRUE((*first)->symbol("WinDivertSend"));
}

TEST(SharedLibrary, LoadFailuresCarryTheLoadersText) {
  EXPECT_FALSE(SharedLibrary::open_file(common::UniqueFd()));
  char path[] = "/tmp/quarnel-not-a-library-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "text", 4), 4);
  ::unlink(path);
  auto lib = SharedLibrary::open_file(common::UniqueFd(fd));
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().full_text().find("/proc/self/fd/"), std::string::npos) << lib.error().full_text();
}

}  // namespace
}  // namespace quarnel::os
