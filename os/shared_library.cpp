#include "os/shared_library.h"

#include <dlfcn.h>

#include <mutex>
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
  const std::string name = "/proc/self/fd/" + std::to_string(file.get());
  std::lock_guard lock(dl_mutex());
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
