#include "os/registry.h"

#include <cerrno>

#include "common/ascii.h"

namespace quarnel::os {
namespace {

class NoRegistry final : public Registry {
 public:
  common::Result<std::uint32_t> read_dword(RegistryHive, std::string_view, std::string_view) override {
    return common::fail("the system has no registry", ENOENT);
  }
};

}  // namespace

void MapRegistry::set(RegistryHive hive, std::string_view subkey, std::string_view name, Value value) {
  std::lock_guard lock(mu_);
  values_[{hive, common::ascii_lowercase(subkey), common::ascii_lowercase(name)}] = std::move(value);
}

void MapRegistry::erase(RegistryHive hive, std::string_view subkey, std::string_view name) {
  std::lock_guard lock(mu_);
  values_.erase({hive, common::ascii_lowercase(subkey), common::ascii_lowercase(name)});
}

common::Result<std::uint32_t> MapRegistry::read_dword(RegistryHive hive, std::string_view subkey,
                                                      std::string_view name) {
  std::lock_guard lock(mu_);
  const auto found = values_.find({hive, common::ascii_lowercase(subkey), common::ascii_lowercase(name)});
  if (found == values_.end()) return common::fail("the system cannot find the file specified", ENOENT);
  if (const auto* dword = std::get_if<std::uint32_t>(&found->second)) return *dword;
  return common::fail("the value is not of the requested type", EINVAL);
}

std::shared_ptr<Registry> system_registry() {
  static const auto registry = std::make_shared<NoRegistry>();
  return registry;
}

}  // namespace quarnel::os
