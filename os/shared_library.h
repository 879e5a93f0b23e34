// Libraries loaded at run time: the Windows LoadLibrary/GetProcAddress/
// FreeLibrary trio, on Linux dlopen/dlsym/dlclose.
//
// The engine never links against the packet-divert library or the ETW helper:
// it finds the file, checks it and loads it by path, then resolves entry
// points by name. A SharedLibrary owns one reference to the loaded module and
// drops it when it goes, so whoever holds the last copy of a shared_ptr to it
// decides when the code is unmapped. Libraries are opened with RTLD_NOW, so a
// library with an unresolved dependency fails at load rather than at the
// first call on the packet path, and RTLD_LOCAL, so its symbols never satisfy
// another library's references.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::os {

class SharedLibrary {
 public:
  // Loads the file at `path` (used exactly as given: no search path is
  // consulted for an absolute path). The error's message is the loader's own
  // text.
  static common::Result<std::shared_ptr<SharedLibrary>> open(const std::filesystem::path& path);
  // Loads the file open on `file`, whatever its name now points at: a caller
  // that checked the file's bytes through this descriptor loads exactly that
  // file. The descriptor stays open while the library is loaded, and a
  // descriptor whose name is still mapped (an earlier library's unmapping
  // can lag its dlclose) is moved to another number first, so no load is
  // ever answered with another file's library.
  static common::Result<std::shared_ptr<SharedLibrary>> open_file(common::UniqueFd file);

  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported symbol, or an error with the loader's text
  // when the library does not export it.
  common::Result<void*> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle, common::UniqueFd file = common::UniqueFd()) : handle_(handle), file_(std::move(file)) {}
  void* handle_;
  common::UniqueFd file_;  // the open file it was loaded from, if loaded that way
};

}  // namespace quarnel::os
