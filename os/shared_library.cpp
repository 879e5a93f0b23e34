#include "os/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>

#include <cerrno>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// An object mapped in the process: its load address and its own name.
using LoadedObject = std::pair<ElfW(Addr), std::string>;

std::set<LoadedObject> loaded_objects() {
  std::set<LoadedObject> objects;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        static_cast<std::set<LoadedObject>*>(out)->emplace(info->dlpi_addr, info->dlpi_name ? info->dlpi_name : "");
        return 0;
      },
      &objects);
  return objects;
}

// Every descriptor name this process has loaded through, with the object
// the loader answered. An object answers to more names than its own: when a
// file that is already loaded is loaded again under a new name, the loader
// returns the loaded object and adds the new name to it, where nothing
// outside the loader can list it. Guarded by dl_mutex().
std::vector<std::pair<std::string, LoadedObject>>& names_given() {
  static std::vector<std::pair<std::string, LoadedObject>> names;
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
  // The loader answers a name it knows with that object, without opening the
  // file. A library loaded through a descriptor number that is free again
  // but still mapped (another holder keeps it loaded) would come back in
  // place of this file: move the descriptor to a number that no mapped
  // object answers to, by its own name or by one it was given here.
  const auto loaded = loaded_objects();
  auto& given = names_given();
  std::erase_if(given, [&](const auto& entry) { return !loaded.contains(entry.second); });
  std::set<std::string> taken;
  for (const auto& object : loaded) taken.insert(object.second);
  for (const auto& entry : given) taken.insert(entry.first);
  while (taken.contains(descriptor_name(file.get()))) {
    const int moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, file.get() + 1);
    if (moved < 0) return common::fail("no descriptor to load the library through", errno);
    file = common::UniqueFd(moved);
  }
  const std::string name = descriptor_name(file.get());
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return common::fail(last_dl_error("dlopen failed"));
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr)
    given.emplace_back(name, LoadedObject{map->l_addr, map->l_name ? map->l_name : ""});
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
