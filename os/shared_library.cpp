#include "os/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>

#include <cerrno>

#include <mutex>
#include <set>
#include <string>

namespace quarnel::os {

namespace {

// dlerror() is per thread but its text is only good until the next dl* call
// on that thread; taking it under one lock keeps message and call together.
std::mutex& dl_mutex() {
  static std::mutex mu;
  return mu;
}

std::string last_dl_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names of every object mapped in the process now.
std::set<std::string> loaded_object_names() {
  std::set<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

}  // namespace

common::Result<std::shared_ptr<SharedLibrary>> SharedLibrary::open(const std::filesystem::path& path) {
  std::lock_guard lock(dl_mutex());
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return common::fail(last_dl_error("dlopen failed"));
  return std::shared_ptr<SharedLibrary>(new SharedLibrary(handle));
}

common::Result<std::shared_ptr<SharedLibrary>> SharedLibrary::open_file(common::UniqueFd file) {
  if (!file.valid()) return common::fail("no open file to load");
  std::lock_guard lock(dl_mutex());
  // The loader answers a name it has mapped before with that object, without
  // opening the file. A library loaded through a descriptor number that is
  // free again, but whose unmapping lags its dlclose (a thread still holding
  // its thread-local storage, say), would come back in place of this file:
  // move the descriptor to a number no mapped object is named after.
  const auto taken = loaded_object_names();
  while (taken.contains(descriptor_name(file.get()))) {
    const int moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, file.get() + 1);
    if (moved < 0) return common::fail("no descriptor to load the library through", errno);
    file = common::UniqueFd(moved);
  }
  const std::string name = descriptor_name(file.get());
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return common::fail(last_dl_error("dlopen failed"));
  return std::shared_ptr<SharedLibrary>(new SharedLibrary(handle, std::move(file)));
}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

common::Result<void*> SharedLibrary::symbol(const char* name) const {
  std::lock_guard lock(dl_mutex());
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (!sym) return common::fail(last_dl_error("symbol not found"));
  return sym;
}

}  // namespace quarnel::os
